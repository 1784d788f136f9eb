/*
 * Builds the two kinds of AllowFilter for an index, each recording the index and its generation:
 * one resolves user ids once into bits over the vectors committed so far, and the other only
 * stores the predicate and its user pointer.
 */
#include "index/filter.h"

#include "index/index.h"

namespace korvane {

std::expected<AllowFilter, Error> AllowFilter::fromIds(
    const Index& index, std::span<const std::uint64_t> ids) noexcept {
  AllowFilter filter;
  filter.index_ = &index;
  filter.generation_ = index.generation();
  // The vectors committed as the filter is made: one added meanwhile is
  // not a member.
  const std::size_t n = index.committed();
  if (auto s = filter.members_.resize(n); !s) return std::unexpected(s.error());
  for (const std::uint64_t id : ids) {
    const auto internal = index.internalOf(id);
    // Skips unknown ids, vectors at or beyond the committed count n, and repeats, so member_count_
    // counts each vector once.
    if (!internal || *internal >= n || filter.members_.test(*internal)) continue;
    filter.members_.set(*internal);
    ++filter.member_count_;
  }
  return filter;
}

AllowFilter AllowFilter::fromPredicate(const Index& index, IdPredicate allow,
                                       void* user) noexcept {
  AllowFilter filter;
  filter.index_ = &index;
  filter.generation_ = index.generation();
  filter.predicate_ = allow;
  filter.user_ = user;
  return filter;
}

}  // namespace korvane
