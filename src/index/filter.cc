#include "index/filter.h"

#include "index/index.h"

namespace korvane {

std::expected<AllowFilter, Error> AllowFilter::fromIds(
    const Index& index, std::span<const std::uint64_t> ids) noexcept {
  AllowFilter filter;
  filter.index_ = &index;
  filter.generation_ = index.generation();
  if (auto s = filter.members_.resize(index.payloadCount()); !s) return std::unexpected(s.error());
  for (const std::uint64_t id : ids) {
    const std::uint64_t* internal = index.internalOf(id);
    if (internal == nullptr || filter.members_.test(*internal)) continue;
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
