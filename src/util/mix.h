// mix: SplitMix64's finaliser, a bijection of 64-bit values that lets every
// input bit change about half of the output bits. It is the output step of
// the SplitMix64 generator (random.h) and the hash of the id maps, where it
// spreads consecutive ids over the whole table.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

namespace korvane {

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace korvane
