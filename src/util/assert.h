// assert: KORVANE_ASSERT(condition), the check of a documented
// precondition that the code otherwise trusts (a reserved slot, an id the
// layer holds, a record in range).
//
// Builds that define KORVANE_DEBUG (the sanitizer builds) evaluate the
// condition and, when it is false, write the condition and its place to
// standard error and abort, so that a broken caller stops where it breaks
// the contract instead of reading a wrong slot much later. Other builds do
// not evaluate it: release builds pay nothing, and the library prints
// nothing. An assertion never stands in for a check of input: damaged
// files, NULL arguments and bad values are refused with an error in every
// build.
//
// Thread safety: stateless.
#pragma once

#if defined(KORVANE_DEBUG) && KORVANE_DEBUG

#include <cstdio>
#include <cstdlib>

namespace korvane {

[[noreturn, gnu::cold]] inline void assertionFailed(const char* condition, const char* file,
                                                    int line) noexcept {
  std::fprintf(stderr, "%s:%d: KORVANE_ASSERT(%s) failed\n", file, line, condition);
  std::abort();
}

}  // namespace korvane

#define KORVANE_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::korvane::assertionFailed(#condition, __FILE__, __LINE__))

#else

// The condition is compiled (its names count as used) but never evaluated.
#define KORVANE_ASSERT(condition) static_cast<void>(sizeof(!(condition)))

#endif
