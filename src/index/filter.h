// filter: which vectors a filtered search may return, and how it looks for
// them.
//
// A filter is either a set of vectors named by user ids, resolved once
// against the index when it is made (a bit per internal id), or a predicate
// on the user id that every search asks anew. Either way a removed vector is
// never allowed. A set filter names the vectors that were live under its ids
// when it was made: a vector added later is not in it, even under a listed
// id. Its bits are internal ids, so it holds only while the index keeps its
// numbering: it records the index's generation (Index::generation), and a
// search refuses it once a compaction has renumbered the vectors. A
// predicate filter names vectors by user id and serves across compactions.
//
// Thread safety: a filter is immutable once made; any number of searches
// may use it at once. A predicate is called from every thread that searches
// with it (the worker threads of a batch included), so it must be safe to
// call concurrently, must not throw, and must not change the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "util/bit_set.h"
#include "util/error.h"

namespace korvane {

class Index;

// A caller's test of a user id: nonzero allows the vector. `user` is handed
// back unchanged.
using IdPredicate = int (*)(std::uint64_t id, void* user);

// How a filtered search finds its results. The values are those of the C
// interface's KORVANE_FILTER_* constants.
enum class FilterStrategy : std::uint8_t {
  // scan or graph, whichever the index judges cheaper for the filter and
  // the breadth (Index::chooseStrategy).
  automatic = 0,
  // Scores every allowed vector: the exact top k among them.
  scan = 1,
  // Walks the graph, keeping allowed vectors only: approximate, as an
  // unfiltered search is.
  graph = 2,
};

class AllowFilter {
 public:
  AllowFilter(AllowFilter&&) noexcept = default;
  AllowFilter& operator=(AllowFilter&&) noexcept = default;
  AllowFilter(const AllowFilter&) = delete;
  AllowFilter& operator=(const AllowFilter&) = delete;

  // The live vectors of `index` under `ids`; unknown and removed ids are
  // skipped and a repeated id counts once. OutOfMemory when the bit set (one
  // bit per vector the index has ever held) cannot be allocated.
  [[nodiscard]] static std::expected<AllowFilter, Error> fromIds(
      const Index& index, std::span<const std::uint64_t> ids) noexcept;
  // The live vectors of `index` for which allow(user id, user) is nonzero,
  // asked when a search needs to know. Allocates nothing.
  static AllowFilter fromPredicate(const Index& index, IdPredicate allow, void* user) noexcept;

  bool madeFor(const Index& index) const noexcept { return index_ == &index; }
  bool isPredicate() const noexcept { return predicate_ != nullptr; }
  // The generation of the index when the filter was made.
  std::uint64_t generation() const noexcept { return generation_; }
  // A set filter's members, by internal id (removed ones included when they
  // were removed after the filter was made), and how many it had when made.
  const BitSet& members() const noexcept { return members_; }
  std::size_t memberCount() const noexcept { return member_count_; }
  // A predicate filter's answer for a user id. Precondition: isPredicate().
  bool allowsUser(std::uint64_t user_id) const noexcept {
    return predicate_(user_id, user_) != 0;
  }

 private:
  AllowFilter() noexcept = default;

  const Index* index_ = nullptr;
  std::uint64_t generation_ = 0;
  BitSet members_;
  std::size_t member_count_ = 0;
  IdPredicate predicate_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace korvane
