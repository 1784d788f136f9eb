// top_k: the scored result of a search, the NaN rule that orders scores,
// and the bounded collector of the best k results built on the binary heap.
//
// Thread safety: a collector is a plain value over storage its owner lends
// it; it is used by one thread at a time. The ordering functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/heap.h"

namespace korvane {

// One scored result; larger scores are better.
struct SearchResult {
  std::uint64_t id;
  float score;
};

// Whether score a ranks below score b: as numbers, with a NaN below every
// number (and not below another NaN). On scores that are numbers this is
// the ordinary comparison, so finite results are exactly those of it; a NaN
// can never block a number, and NaN entries come last.
inline bool ranksBelow(float a, float b) noexcept {
  if (a != a) return b == b;  // a is NaN: below every number
  return a < b;               // false when b is NaN
}

// Lowest score at the root: the collector of the best results.
inline bool lowerScore(const SearchResult& a, const SearchResult& b) noexcept {
  return ranksBelow(a.score, b.score);
}
// Keeps the k highest-scoring results offered to it, k = storage.size()
// (k may be 0). The storage is the caller's and outlives the collector.
struct TopK {
  BinaryHeap<SearchResult, lowerScore> heap;

  explicit TopK(std::span<SearchResult> storage) noexcept : heap{storage, 0} {}

  // Keeps `result` while there is room; afterwards only a score that ranks
  // strictly above the lowest kept one gets in (ranksBelow: a tie keeps the
  // earlier result; a NaN gets in only while there is room, and any number
  // displaces a NaN at the root). The replacement is a full pop followed by
  // a full push, which fixes where equal scores end up.
  void offer(const SearchResult& result) noexcept {
    if (heap.len < heap.items.size()) {
      heap.push(result);
      return;
    }
    if (heap.len == 0) return;
    if (ranksBelow(heap.items[0].score, result.score)) {
      (void)heap.pop();
      heap.push(result);
    }
  }

  // Empties the collector and leaves the kept results in
  // heap.items[0 .. count) in descending score order; returns count. Each
  // popped minimum is parked in the slot the pop has just vacated. The
  // collector can be refilled afterwards.
  std::size_t sortDescending() noexcept {
    const std::size_t count = heap.len;
    while (const std::optional<SearchResult> r = heap.pop()) heap.items[heap.len] = *r;
    return count;
  }
};

}  // namespace korvane
