/*
 * Tests codes that keep one sign bit per float component, packed into 64-bit words, and the
 * Hamming distance between such codes. It checks where each component's bit lands and how zeros,
 * NaNs, infinities and subnormals map to bits. It then checks distance identities and compares
 * each fast sign and Hamming kernel with its scalar twin across many word counts.
 */
#include "codes/bitvec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace korvane {
namespace {

TEST(BitVector, FromF32BitPositionsAndSpecialValues) {
  std::vector<float> v(c_dim, -1.0f);
  // All components negative give no set bits.
  EXPECT_EQ(BitVector::fromF32(v.data()), BitVector::zero());
  struct Row {
    std::size_t component, word;
    int bit;
  };
  // Component j goes to word j / 64, bit j % 64; for example, 3071 lands in word 47, bit 63.
  for (const Row& r : {Row{0, 0, 0}, Row{63, 0, 63}, Row{64, 1, 0}, Row{3071, 47, 63}}) {
    SCOPED_TRACE(r.component);
    std::vector<float> x(c_dim, 0.0f);
    // Even a tiny positive value sets its bit.
    x[r.component] = 1e-30f;
    const BitVector code = BitVector::fromF32(x.data());
    for (std::size_t w = 0; w < BitVector::c_words; ++w) {
      EXPECT_EQ(code.words[w], w == r.word ? std::uint64_t{1} << r.bit : 0u);
    }
  }
  // 0, −0, NaN and negatives give 0 bits; every positive value a 1 bit.
  std::vector<float> mixed(c_dim);
  const float values[] = {0.0f, -0.0f, std::nanf(""), -std::nanf(""), -1e-40f, 1e-40f,
                          INFINITY, -INFINITY};
  // Values cycle with j % 8, so only positions 5 (positive subnormal) and 6 (+infinity) set bits.
  // Both NaN signs, both zeros and the negatives give 0.
  for (std::size_t j = 0; j < c_dim; ++j) mixed[j] = values[j % 8];
  const BitVector code = BitVector::fromF32(mixed.data());
  for (std::size_t j = 0; j < c_dim; ++j) {
    const bool bit = (code.words[j / 64] >> (j % 64)) & 1U;
    ASSERT_EQ(bit, j % 8 == 5 || j % 8 == 6) << j;
  }
  std::vector<float> positive(c_dim, 2.0f);
  for (std::uint64_t w : BitVector::fromF32(positive.data()).words) EXPECT_EQ(w, ~0ULL);
}

TEST(BitVector, DistanceIdentitiesAndScalarTwin) {
  std::mt19937_64 gen(3);
  for (int trial = 0; trial < 200; ++trial) {
    BitVector a, b, complement;
    for (std::size_t w = 0; w < BitVector::c_words; ++w) {
      a.words[w] = gen();
      // Every third trial b differs from a only where two random words are both 1, about a quarter
      // of the bits; the other trials make b independent.
      b.words[w] = trial % 3 == 0 ? a.words[w] ^ (gen() & gen()) : gen();
      complement.words[w] = ~a.words[w];
    }
    EXPECT_EQ(a.distance(a), 0u);
    // A complement differs in all 48 × 64 = 3072 bits.
    EXPECT_EQ(a.distance(complement), 3072u);
    EXPECT_EQ(a.distance(b), b.distance(a));
    // Word counts include 0 and partial prefixes, not only the full 48.
    for (std::size_t n : {0u, 1u, 3u, 5u, 47u, 48u}) {
      ASSERT_EQ(hammingDistance(n, a.words.data(), b.words.data()),
                hammingDistanceScalar(n, a.words.data(), b.words.data()));
    }
  }
}

// Codes of every width: the vector sign kernel against its scalar twin, and
// each width's Hamming kernel (unrolled or not) against the word loop.
TEST(BitVector, AnyWidthKernelsMatchTheirScalarTwins) {
  std::mt19937_64 gen(11);
  std::normal_distribution<float> normal;
  const float specials[] = {0.0f, -0.0f, std::nanf(""), INFINITY, -INFINITY, 1e-40f, -1e-40f};
  // The widths sit around and on the unrolled sizes, with odd counts, one word and a very large
  // count.
  for (std::size_t words : {1u, 2u, 5u, 6u, 7u, 12u, 16u, 24u, 32u, 47u, 48u, 49u, 64u, 256u}) {
    SCOPED_TRACE(words);
    const std::size_t width = 64 * words;
    std::vector<float> values(width);
    for (std::size_t j = 0; j < width; ++j) {
      // Every fifth component is a special value, taken in turn from the seven in specials.
      values[j] = j % 5 == 0 ? specials[(j / 5) % 7] : normal(gen);
    }
    // Different pre-fill patterns in the two outputs make any word left unwritten by either kernel
    // show as a mismatch.
    std::vector<std::uint64_t> fast(words, 0xAAAAu), slow(words, 0x5555u);
    signBits(values.data(), width, fast.data());
    signBitsScalar(values.data(), width, slow.data());
    ASSERT_EQ(fast, slow);
    // At the routing width, fromF32 must agree with the general sign kernel; word 3 is checked.
    if (width == c_routing_bits) {
      EXPECT_EQ(BitVector::fromF32(values.data()).words[3], fast[3]);
    }

    const HammingKernel kernel = hammingKernelFor(words);
    // Exactly these word counts have unrolled Hamming kernels; any other count uses the plain one.
    EXPECT_EQ(hasUnrolledHamming(words), words == 6 || words == 12 || words == 16 ||
                                             words == 24 || words == 32 || words == 48 ||
                                             words == 64);
    std::vector<std::uint64_t> a(words), b(words), complement(words);
    for (int trial = 0; trial < 50; ++trial) {
      for (std::size_t w = 0; w < words; ++w) {
        a[w] = gen();
        // On even trials b flips a's bits only where three random words are all 1, about one bit
        // in eight.
        b[w] = trial % 2 == 0 ? a[w] ^ (gen() & gen() & gen()) : gen();
        complement[w] = ~a[w];
      }
      ASSERT_EQ(kernel(words, a.data(), b.data()),
                hammingDistanceScalar(words, a.data(), b.data()));
      ASSERT_EQ(kernel(words, a.data(), complement.data()), width);
      ASSERT_EQ(kernel(words, a.data(), a.data()), 0u);
    }
  }
}

}  // namespace
}  // namespace korvane
