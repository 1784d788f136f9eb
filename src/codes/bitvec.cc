#include "codes/bitvec.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace korvane {

BitVector BitVector::fromF32(const float* values) noexcept {
  BitVector code = zero();
  signBits(values, c_routing_bits, code.words.data());
  return code;
}

void signBits(const float* values, std::size_t width, std::uint64_t* words) noexcept {
  const __m256 zero_ps = _mm256_setzero_ps();
  for (std::size_t w = 0; w < width / 64; ++w) {
    std::uint64_t word = 0;
    // Ordered, non-signalling "greater than": false for 0, -0 and NaN.
    for (std::size_t g = 0; g < 8; ++g) {
      const __m256 v = _mm256_loadu_ps(values + 64 * w + 8 * g);
      const int mask = _mm256_movemask_ps(_mm256_cmp_ps(v, zero_ps, _CMP_GT_OQ));
      word |= static_cast<std::uint64_t>(static_cast<unsigned>(mask)) << (8 * g);
    }
    words[w] = word;
  }
}

void signBitsScalar(const float* values, std::size_t width, std::uint64_t* words) noexcept {
  for (std::size_t w = 0; w < width / 64; ++w) words[w] = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (values[i] > 0.0f) words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

namespace {

// Population counts of four words at once: each byte of a ^ b is split into
// nibbles whose counts come from a 16-entry table (vpshufb); the byte
// counts of a block are summed into 64-bit lanes with vpsadbw. Integer sums
// are exact in any order, so this equals the word-by-word popcount.
inline __m256i popcountBytes(__m256i x) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
  const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
  return _mm256_add_epi8(lo, hi);
}

std::uint32_t hammingVector(std::size_t word_count, const std::uint64_t* a,
                                   const std::uint64_t* b) noexcept {
  __m256i total = _mm256_setzero_si256();
  std::size_t w = 0;
  // Byte counters hold at most 8 per block; summing eight blocks' worth
  // (64) before widening cannot overflow a byte.
  while (w + 4 <= word_count) {
    __m256i bytes = _mm256_setzero_si256();
    for (int blocks = 0; blocks < 8 && w + 4 <= word_count; ++blocks, w += 4) {
      const __m256i x = _mm256_xor_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w)));
      bytes = _mm256_add_epi8(bytes, popcountBytes(x));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  std::uint64_t count = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; w < word_count; ++w) count += static_cast<std::uint64_t>(_mm_popcnt_u64(a[w] ^ b[w]));
  return static_cast<std::uint32_t>(count);
}

// hammingVector for a word count known at compile time: the same blocks of
// four words, byte counters widened after at most eight blocks, and the
// words past the last whole block one at a time. The compiler unrolls it.
template <std::size_t Words>
std::uint32_t hammingUnrolled(std::size_t, const std::uint64_t* a,
                              const std::uint64_t* b) noexcept {
  constexpr std::size_t c_blocks = Words / 4;
  __m256i total = _mm256_setzero_si256();
  for (std::size_t first = 0; first < c_blocks; first += 8) {
    const std::size_t last = first + 8 < c_blocks ? first + 8 : c_blocks;
    __m256i bytes = _mm256_setzero_si256();
    for (std::size_t k = first; k < last; ++k) {
      const __m256i x = _mm256_xor_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * k)));
      bytes = _mm256_add_epi8(bytes, popcountBytes(x));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  std::uint64_t count = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (std::size_t w = 4 * c_blocks; w < Words; ++w) {
    count += static_cast<std::uint64_t>(_mm_popcnt_u64(a[w] ^ b[w]));
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace

std::uint32_t hammingDistance(std::size_t word_count, const std::uint64_t* a,
                              const std::uint64_t* b) noexcept {
  return hammingVector(word_count, a, b);
}

std::uint32_t BitVector::distance(CodeRef other) const noexcept {
  return hammingUnrolled<c_words>(c_words, words.data(), other.data);
}

std::uint32_t CodeRef::distance(CodeRef other) const noexcept {
  return hammingVector(words, data, other.data);
}

bool operator==(CodeRef a, CodeRef b) noexcept {
  return a.words == b.words && std::memcmp(a.data, b.data, a.words * sizeof(std::uint64_t)) == 0;
}

HammingKernel hammingKernelFor(std::size_t word_count) noexcept {
  switch (word_count) {
    case 6:
      return hammingUnrolled<6>;
    case 12:
      return hammingUnrolled<12>;
    case 16:
      return hammingUnrolled<16>;
    case 24:
      return hammingUnrolled<24>;
    case 32:
      return hammingUnrolled<32>;
    case 48:
      return hammingUnrolled<48>;
    case 64:
      return hammingUnrolled<64>;
    default:
      return hammingDistance;
  }
}

bool hasUnrolledHamming(std::size_t word_count) noexcept {
  return hammingKernelFor(word_count) != &hammingDistance;
}

std::uint32_t hammingDistanceScalar(std::size_t word_count, const std::uint64_t* a,
                                    const std::uint64_t* b) noexcept {
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < word_count; ++w) {
    total += static_cast<std::uint32_t>(std::popcount(a[w] ^ b[w]));
  }
  return total;
}

}  // namespace korvane
