// heap: an allocation-free binary heap over caller-owned storage.
//
// Thread safety: a heap is a plain value over storage its owner lends it; it
// is used by one thread at a time.
//
// Determinism: both sift directions move an element only when it is
// strictly before the other, and a tie between two children goes to the
// left one. Together these fix the order in which equal keys leave a heap,
// and the callers pass that order on, so the sift rules below are part of
// the contract and must not be "improved". Every ordering its users give it
// compares a key alone, never an id.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "util/assert.h"

namespace korvane {

// A binary min-heap with respect to Order (Order(a, b) true: a belongs nearer
// the root) over `items`, which the owner supplies and frees; its length is
// the capacity. Live elements are items[0 .. len).
//
// Invariant: for every live i > 0, Order(items[i], items[(i - 1) / 2]) is
// false.
template <class T, bool (*Order)(const T&, const T&)>
struct BinaryHeap {
  std::span<T> items;
  std::size_t len = 0;

  // Precondition: len < items.size() (asserted): every owner sizes the
  // storage so that it cannot overflow.
  void push(const T& value) noexcept {
    KORVANE_ASSERT(len < items.size());
    std::size_t i = len;
    items[i] = value;
    ++len;
    while (i > 0) {
      const std::size_t p = (i - 1) / 2;
      if (!Order(items[i], items[p])) break;
      std::swap(items[i], items[p]);
      i = p;
    }
  }

  // Removes and returns the root; nothing when empty.
  std::optional<T> pop() noexcept {
    if (len == 0) return std::nullopt;
    const T root = items[0];
    --len;
    if (len > 0) {
      items[0] = items[len];
      siftDown(0);
    }
    return root;
  }

  std::optional<T> peek() const noexcept {
    if (len == 0) return std::nullopt;
    return items[0];
  }

  // Restores the invariant below `start`. A parent stays on a tie with a
  // child; of two children the right one is taken only when strictly before
  // the left one.
  void siftDown(std::size_t start) noexcept {
    std::size_t i = start;
    for (;;) {
      std::size_t best = i;
      const std::size_t left = 2 * i + 1;
      const std::size_t right = 2 * i + 2;
      if (left < len && Order(items[left], items[best])) best = left;
      if (right < len && Order(items[right], items[best])) best = right;
      if (best == i) return;
      std::swap(items[i], items[best]);
      i = best;
    }
  }

  std::size_t size() const noexcept { return len; }
  bool empty() const noexcept { return len == 0; }
  bool full() const noexcept { return len == items.size(); }
};

}  // namespace korvane
