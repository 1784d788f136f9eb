// id_map: the map from the user id of every live vector to its internal id,
// shared by one writer and any number of readers.
//
// The map is an open-addressing HashMap behind a reader-writer lock. Readers
// (find, contains) hold it shared for one lookup. The writer holds it
// exclusively only while it changes an entry (insertReserved, erase) or
// swaps in a grown table: growth builds the larger table beside the
// current one first, under no lock (readers go on reading the old one), so
// a lookup never waits longer than the change of one probe run.
//
// Thread safety: reserve, insertReserved, erase and clear from the writer
// (one thread at a time); find and contains from any thread. The writer's
// own reads (size, forEach, find) need no lock, as only it changes the map.
// Moving needs exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "util/error.h"
#include "util/hash_map.h"

namespace korvane {

class IdMap {
 public:
  IdMap() = default;
  IdMap(IdMap&& other) noexcept : map_(std::move(other.map_)) {}
  IdMap& operator=(IdMap&& other) noexcept {
    map_ = std::move(other.map_);
    return *this;
  }

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

  // Makes room for `n` entries in total (HashMap::reserve). OutOfMemory
  // leaves the map unchanged. Writer.
  [[nodiscard]] Status reserve(std::size_t n) noexcept {
    if (map_.fits(n)) return ok();
    HashMap<std::uint64_t> grown;
    if (auto s = grown.reserve(n); !s) return s;
    map_.forEach([&](std::uint64_t key, std::uint64_t value) { grown.insertReserved(key, value); });
    {
      const std::unique_lock lock(mutex_);
      std::swap(map_, grown);
    }
    return ok();  // the old table is freed here, outside the lock
  }

  // The internal id of `key`, if it is mapped. Any thread.
  std::optional<std::uint64_t> find(std::uint64_t key) const noexcept {
    const std::shared_lock lock(mutex_);
    const std::uint64_t* value = map_.find(key);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  bool contains(std::uint64_t key) const noexcept { return find(key).has_value(); }

  // Precondition: room was reserved when `key` is new. Writer.
  void insertReserved(std::uint64_t key, std::uint64_t value) noexcept {
    const std::unique_lock lock(mutex_);
    map_.insertReserved(key, value);
  }
  // Removes `key`; false when it was absent. Writer.
  bool erase(std::uint64_t key) noexcept {
    const std::unique_lock lock(mutex_);
    return map_.erase(key);
  }
  // Empties the map and gives its memory back. Writer.
  void clear() noexcept {
    HashMap<std::uint64_t> none;
    const std::unique_lock lock(mutex_);
    std::swap(map_, none);
  }

  // Calls f(key, value) for every entry. Writer or exclusive.
  template <class F>
  void forEach(F&& f) const {
    map_.forEach(std::forward<F>(f));
  }
  // Any thread.
  std::size_t memoryBytes() const noexcept {
    const std::shared_lock lock(mutex_);
    return map_.memoryBytes();
  }

 private:
  HashMap<std::uint64_t> map_;
  mutable std::shared_mutex mutex_;
};

}  // namespace korvane
