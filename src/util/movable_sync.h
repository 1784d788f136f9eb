// movable_sync: the synchronisation an index shares between one writer and
// its readers, in forms that move with their owner: SharedCount, a count
// the writer publishes and readers load, and MovableMutex.
//
// Thread safety: store from the writer, load from any thread; moving and
// assignment need exclusive use (nobody else holds either owner).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace korvane {

class SharedCount {
 public:
  SharedCount() noexcept = default;
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;
  // Exclusive: relaxed suffices.
  SharedCount(SharedCount&& other) noexcept
      : value_(other.value_.load(std::memory_order_relaxed)) {}
  SharedCount& operator=(SharedCount&& other) noexcept {
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Acquire: what the writer did before the store that made the value is
  // visible to the caller.
  std::size_t load() const noexcept { return value_.load(std::memory_order_acquire); }
  // Release: pairs with load.
  void store(std::size_t v) noexcept { value_.store(v, std::memory_order_release); }

 private:
  std::atomic<std::size_t> value_{0};
};

// A mutex that moves with its owner: moving gives the new owner a fresh,
// unlocked mutex, as moving is exclusive (nobody holds the old one).
class MovableMutex {
 public:
  MovableMutex() noexcept = default;
  MovableMutex(MovableMutex&&) noexcept {}
  MovableMutex& operator=(MovableMutex&&) noexcept { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace korvane
