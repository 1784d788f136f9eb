// tombstones: the deletion marks of an index, one bit per internal id, in
// words that never move, so that searches on other threads may test marks
// while the writer removes vectors and the index grows.
//
// Thread safety: one writer (reserve, set, release) while any number of
// readers test. A mark is set with a release read-modify-write of its word
// and tested with an acquire load, so a search that starts after a removal
// returned (and is ordered after it, as any later call on the handle is)
// sees the mark. count, forEachSet and bits are for the writer and for
// exclusive use. Assignment needs exclusive use.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "util/bit_set.h"
#include "util/error.h"
#include "util/slot_array.h"

namespace korvane {

class Tombstones {
 public:
  Tombstones() noexcept = default;
  Tombstones(Tombstones&&) noexcept = default;
  Tombstones& operator=(Tombstones&&) noexcept = default;

  // Marks of the ids of `bits` (its set bits become marks).
  [[nodiscard]] static std::expected<Tombstones, Error> from(const BitSet& bits) noexcept {
    Tombstones t;
    if (auto s = t.reserve(bits.size()); !s) return std::unexpected(s.error());
    bits.forEachSet([&](std::size_t i) { t.set(i); });
    return t;
  }

  // Room for the marks of ids below `ids`, clear. OutOfMemory leaves the
  // marks as they were. Writer.
  [[nodiscard]] Status reserve(std::size_t ids) noexcept {
    const std::size_t words = ids / 64 + (ids % 64 != 0);
    if (words <= words_.size()) return ok();
    if (auto s = words_.reserve(words); !s) return s;
    const std::uint64_t clear = 0;
    while (words_.size() < words) words_.append(&clear);
    return ok();
  }

  // Whether `i` is marked; ids beyond the reserved room are not. Any thread.
  bool test(std::size_t i) const noexcept {
    const std::size_t w = i / 64;
    if (w >= words_.size()) return false;
    // Acquire: pairs with the release in set.
    return ((atomicRef(*words_.at(w)).load(std::memory_order_acquire) >> (i % 64)) & 1U) != 0;
  }
  // Marks `i`. Writer; precondition: reserve covered i.
  void set(std::size_t i) noexcept {
    KORVANE_ASSERT(i / 64 < words_.size());
    std::uint64_t* word = words_.at(i / 64);
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if ((*word & bit) != 0) return;
    // Release: a search that sees the mark sees everything the removal did
    // before it.
    std::atomic_ref<std::uint64_t>(*word).fetch_or(bit, std::memory_order_release);
    ++count_;
  }

  // Marks set. Writer or exclusive.
  std::size_t count() const noexcept { return count_; }
  // Ids below which marks have room.
  std::size_t size() const noexcept { return words_.size() * 64; }
  // Calls f(i) for every mark, in ascending order. Writer or exclusive.
  template <class F>
  void forEachSet(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t x = *words_.at(w); x != 0; x &= x - 1) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
      }
    }
  }
  // The marks of ids below `n` as a bit set of n bits. OutOfMemory.
  [[nodiscard]] std::expected<BitSet, Error> bits(std::size_t n) const noexcept {
    BitSet out;
    if (auto s = out.resize(n); !s) return std::unexpected(s.error());
    forEachSet([&](std::size_t i) {
      if (i < n) out.set(i);
    });
    return out;
  }

  std::size_t memoryBytes() const noexcept { return words_.memoryBytes(); }

 private:
  SlotArray<std::uint64_t> words_;
  std::size_t count_ = 0;
};

}  // namespace korvane
