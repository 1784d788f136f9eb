// slot_array: SlotArray<T>, an array of fixed-size slots that grows without
// ever moving what it holds, so that readers on other threads may keep
// using slots while one writer appends; and atomicRef, the std::atomic_ref
// through which such shared fields are read and written.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/assert.h"
#include "util/buffer.h"
#include "util/error.h"

namespace korvane {

// std::atomic_ref over a field that concurrent threads share; loads take
// the field through a const reference.
template <class T>
std::atomic_ref<T> atomicRef(const T& field) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(field));
}

// An array of slots, each `stride` elements of T, that grows without ever
// moving what it holds: slot s lives in segment k = bit_width(s + 16) - 5,
// which holds 16 << k slots. Segments are allocated once (64-byte aligned,
// through the global operator new) and freed only when the array is
// destroyed or assigned, both exclusive operations. 29 segments cover 2^32
// slots.
//
// Thread safety: the writer appends (reserve, then append); readers may use
// any slot below a size they observed (size() is an acquire load paired
// with the release store of append, which happens after the slot's
// contents and its segment were written). Moving needs exclusive access.
template <class T>
class SlotArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t c_first_shift = 4;
  static constexpr std::size_t c_first = std::size_t{1} << c_first_shift;
  static constexpr std::size_t c_segments = 33 - c_first_shift;

  explicit SlotArray(std::size_t stride = 1) noexcept : stride_(stride) {}
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  SlotArray(SlotArray&& other) noexcept { *this = std::move(other); }
  SlotArray& operator=(SlotArray&& other) noexcept {
    // Exclusive: nobody else reads either array, so relaxed suffices.
    if (this == &other) return *this;
    for (std::size_t k = 0; k < c_segments; ++k) segments_[k] = std::move(other.segments_[k]);
    stride_ = other.stride_;
    for (std::size_t k = 0; k < c_segments; ++k) setBias(k);
    size_.store(other.size_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    allocated_.store(other.allocated_.exchange(0, std::memory_order_relaxed),
                     std::memory_order_relaxed);
    return *this;
  }
  ~SlotArray() = default;

  std::size_t stride() const noexcept { return stride_; }
  // Slots published so far. Acquire: pairs with the release in append, so
  // every slot below the value is readable in full.
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  bool empty() const noexcept { return size() == 0; }
  // Slots the allocated segments hold. Relaxed: a figure, publishes nothing.
  std::size_t capacity() const noexcept {
    return c_first * ((std::size_t{1} << allocated_.load(std::memory_order_relaxed)) - 1);
  }
  std::size_t memoryBytes() const noexcept { return capacity() * stride_ * sizeof(T); }

  // Allocates segments until `slots` slots fit. OutOfMemory leaves the
  // contents as they were (segments allocated before the failure stay).
  // Writer only.
  [[nodiscard]] Status reserve(std::size_t slots) noexcept {
    std::size_t k = allocated_.load(std::memory_order_relaxed);
    while (capacity() < slots) {
      if (k == c_segments) return std::unexpected(Error::OutOfMemory);
      auto segment = Buffer<T>::make((c_first << k) * stride_);
      if (!segment) return std::unexpected(segment.error());
      segments_[k] = std::move(*segment);
      setBias(k);
      // Relaxed: readers reach a segment only through a size published
      // (release) after it was stored.
      allocated_.store(++k, std::memory_order_relaxed);
    }
    return ok();
  }

  // The `stride` elements of `slot`. Readers: slot below a size they
  // observed; the writer: slot below capacity().
  const T* at(std::size_t slot) const noexcept {
    // Segment k starts at slot (16 << k) - 16, so with t = slot + 16 it is
    // the one whose bit b = k + 4 is t's highest, and the slot's address
    // is that segment's base, biased back by 16 << k slots, plus t slots:
    // a count of leading zeros, one load, one multiply.
    const std::size_t t = slot + c_first;  // at least 16: never zero
    const auto b = static_cast<std::size_t>(63 - __builtin_clzll(t));
    return reinterpret_cast<const T*>(biased_[b] + t * stride_ * sizeof(T));
  }
  T* at(std::size_t slot) noexcept {
    return const_cast<T*>(static_cast<const SlotArray&>(*this).at(slot));
  }

  // Copies `stride` elements into slot size() and publishes it. Writer
  // only; precondition: size() < capacity().
  void append(const T* values) noexcept {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    KORVANE_ASSERT(n < capacity());
    std::memcpy(at(n), values, stride_ * sizeof(T));
    // Release: a reader that sees n + 1 sees the slot's contents.
    size_.store(n + 1, std::memory_order_release);
  }
  // Slot size(), for the writer to fill in place before publishNext.
  // Precondition: size() < capacity().
  T* next() noexcept {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    KORVANE_ASSERT(n < capacity());
    return at(n);
  }
  // Publishes slot size(), filled through next(). Writer only.
  void publishNext() noexcept {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    KORVANE_ASSERT(n < capacity());
    // Release: a reader that sees n + 1 sees the slot's contents.
    size_.store(n + 1, std::memory_order_release);
  }
  // Allocates segments until `extra` more slots than size() fit.
  // OutOfMemory as reserve. Writer only.
  [[nodiscard]] Status reserveMore(std::size_t extra) noexcept {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    if (extra > SIZE_MAX - n) return std::unexpected(Error::OutOfMemory);
    return reserve(n + extra);
  }
  // Forgets the slots from `slots` (at most size()) on, keeping their
  // segments. Writer only, and only for slots no reader can have been
  // told of: the writer's own undo of appends it has not announced.
  void truncate(std::size_t slots) noexcept {
    KORVANE_ASSERT(slots <= size_.load(std::memory_order_relaxed));
    // Relaxed: nothing is published by shrinking.
    size_.store(slots, std::memory_order_relaxed);
  }
  // Sets the size to `slots` (below capacity()) without writing the new
  // slots, for an exclusive builder that fills them afterwards.
  void resizeUnpublished(std::size_t slots) noexcept {
    KORVANE_ASSERT(slots <= capacity());
    size_.store(slots, std::memory_order_relaxed);
  }

  // The slots in order, one element each (stride 1).
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() noexcept = default;
    Iterator(const SlotArray* array, std::size_t slot) noexcept : array_(array), slot_(slot) {}
    const T& operator*() const noexcept { return *array_->at(slot_); }
    Iterator& operator++() noexcept {
      ++slot_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++slot_;
      return before;
    }
    bool operator==(const Iterator& other) const noexcept { return slot_ == other.slot_; }

   private:
    const SlotArray* array_ = nullptr;
    std::size_t slot_ = 0;
  };
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, size()}; }
  const T& operator[](std::size_t slot) const noexcept { return *at(slot); }

 private:
  // The address slot (16 << k) - 16 + i would have if segment k began 16 << k
  // slots earlier (integer arithmetic: the address may lie outside any
  // object), indexed by k + 4; see at().
  void setBias(std::size_t k) noexcept {
    biased_[k + c_first_shift] = reinterpret_cast<std::uintptr_t>(segments_[k].data()) -
                                 (c_first << k) * stride_ * sizeof(T);
  }

  std::array<Buffer<T>, c_segments> segments_;
  std::array<std::uintptr_t, c_segments + c_first_shift> biased_{};
  std::size_t stride_ = 1;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> allocated_{0};
};

}  // namespace korvane
