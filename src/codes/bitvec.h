// bitvec: routing codes, one sign bit per rotated component.
//
// Bit i of a code is bit (i mod 64) of words[i / 64], bit 0 being the least
// significant bit of a word. A code of any width (a multiple of 64 bits) is a
// run of words; BitVector is the code of the default width as a plain
// 384-byte value. Every operation is pure and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "util/constants.h"

namespace korvane {

// A code of any width by reference: `words` 64-bit words at `data`, which
// the owner keeps alive. Compared by content.
struct CodeRef {
  const std::uint64_t* data;
  std::size_t words;

  // Number of differing bit positions (hammingDistance); both codes have
  // the same width.
  std::uint32_t distance(CodeRef other) const noexcept;
  friend bool operator==(CodeRef a, CodeRef b) noexcept;
};

struct BitVector {
  static constexpr std::size_t c_words = c_routing_bits / 64;

  std::array<std::uint64_t, c_words> words;

  // The all-zero code.
  static constexpr BitVector zero() noexcept { return BitVector{}; }

  // Bit i is set exactly when values[i] > 0: 0, -0 and NaN give 0 bits.
  // `values` holds c_routing_bits floats.
  static BitVector fromF32(const float* values) noexcept;

  // Number of differing bit positions, 0 ... c_routing_bits, to a code of
  // the same width.
  std::uint32_t distance(CodeRef other) const noexcept;

  // (implicit: a BitVector is a code of the default width)
  operator CodeRef() const noexcept { return CodeRef{words.data(), c_words}; }

  friend bool operator==(const BitVector&, const BitVector&) = default;
};

static_assert(sizeof(BitVector) == 384);
static_assert(std::is_trivially_copyable_v<BitVector>);

// Asks for all six cache lines of a code ahead of its distance evaluation,
// into L2 and outward (prefetcht1): a code met now is likely to be met again
// soon by the same search, but not necessarily within the next few
// expansions.
inline void prefetchCode(const BitVector& code) noexcept {
  const char* p = reinterpret_cast<const char*>(&code);
  for (std::size_t line = 0; line < sizeof(BitVector); line += 64) {
    __builtin_prefetch(p + line, 0, 2);
  }
}

// The code of `width` values (a multiple of 64) into width / 64 words: bit
// i set exactly when values[i] > 0, as BitVector::fromF32.
void signBits(const float* values, std::size_t width, std::uint64_t* words) noexcept;
// The same one comparison at a time: the reference for signBits.
void signBitsScalar(const float* values, std::size_t width, std::uint64_t* words) noexcept;

// Asks for the cache lines of a code of `bytes` bytes, as prefetchCode.
inline void prefetchWords(const std::uint64_t* code, std::size_t bytes) noexcept {
  const char* p = reinterpret_cast<const char*>(code);
  for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(p + line, 0, 2);
}

// Sum over `word_count` words of popcount(a[w] ^ b[w]).
std::uint32_t hammingDistance(std::size_t word_count, const std::uint64_t* a,
                              const std::uint64_t* b) noexcept;

// One word at a time with the hardware popcount: the reference for the
// vector form.
std::uint32_t hammingDistanceScalar(std::size_t word_count,
                                    const std::uint64_t* a,
                                    const std::uint64_t* b) noexcept;

// A Hamming distance kernel: hammingDistance's signature; an unrolled form
// is only ever called with the word count it was chosen for.
using HammingKernel = std::uint32_t (*)(std::size_t word_count, const std::uint64_t* a,
                                        const std::uint64_t* b) noexcept;
// The kernel for codes of `word_count` words (at least 1): a form unrolled
// for that count when it is one of the common widths (6, 12, 16, 24, 32, 48
// and 64 words: 384 to 4096 components), otherwise one that loops over the
// words. Every kernel returns exactly hammingDistanceScalar(word_count, ...).
[[nodiscard]] HammingKernel hammingKernelFor(std::size_t word_count) noexcept;
// Whether hammingKernelFor(word_count) is an unrolled form.
[[nodiscard]] bool hasUnrolledHamming(std::size_t word_count) noexcept;

}  // namespace korvane
