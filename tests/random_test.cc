// The generators against their published reference outputs, and the
// ziggurat tables against their pinned bits and the property that defines
// them.
#include "util/random.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

namespace korvane {
namespace {

TEST(PublishedValues, SplitMix64FromSeed1234567) {
  // The generator's published first outputs for this seed.
  SplitMix64 sm{1234567};
  for (std::uint64_t want : {6457827717110365317ULL, 3203168211198807973ULL,
                             9817491932198370423ULL, 4593380528125082431ULL,
                             16408922859458223821ULL}) {
    EXPECT_EQ(sm.next(), want);
  }
}

TEST(PublishedValues, Xoshiro256ppFromState0001) {
  // The reference generator's first ten outputs from state {0, 0, 0, 1}.
  Xoshiro256pp x{{0, 0, 0, 1}};
  for (std::uint64_t want :
       {0x0000000000800000ULL, 0x0000000000800011ULL, 0x0002200000800011ULL,
        0x0002200044000020ULL, 0x00022000448008A1ULL, 0x01102100802208A0ULL,
        0x0114002284200880ULL, 0x0402896644A64095ULL, 0x8A14A0A244ACC891ULL,
        0x8C88BA4680B20495ULL}) {
    EXPECT_EQ(x.next(), want);
  }
}

TEST(PublishedValues, XoshiroIsSeededWithTheFirstFourSplitMixOutputs) {
  SplitMix64 sm{42};
  const Xoshiro256pp x = Xoshiro256pp::fromSeed(42);
  for (std::uint64_t word : x.s) EXPECT_EQ(word, sm.next());
}

TEST(PinnedStreams, ZigguratTables) {
  // The first and last layers of the 256-layer table with its tail at r, as
  // bit patterns: the tail constant and the equal-area recurrence decide
  // every entry.
  const korvane::ZigguratTables& t = korvane::zigguratTables();
  const std::pair<double, std::uint64_t> entries[] = {
      {t.x[0], 0x400f493b78164498ULL},   {t.x[1], 0x400d3bb48209ad33ULL},
      {t.x[2], 0x400b981f3878f995ULL},   {t.x[254], 0x3fd250af3c200a69ULL},
      {t.x[255], 0x3fcb8d0be3d69918ULL}, {t.x[256], 0x0000000000000000ULL},
      {t.f[0], 0x3f3f4a946f0d1e27ULL},   {t.f[1], 0x3f54a605b6b9f70fULL},
      {t.f[255], 0x3fef446ac97c0265ULL}, {t.f[256], 0x3ff0000000000000ULL},
  };
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(entries[i].first), entries[i].second);
  }
  // Every layer holds the same area v, which is what makes it a ziggurat.
  for (std::size_t i = 1; i < 255; ++i) {
    EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), korvane::ZigguratTables::c_v, 1e-12) << i;
  }
}

TEST(Generators, UniformDoubleAndNormalAreSane) {
  Xoshiro256pp rng = Xoshiro256pp::fromSeed(7);
  double sum = 0, sum_sq = 0;
  constexpr int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double u = uniformDouble(rng);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double z = standardNormal(rng);
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sum_sq += z * z;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.02);
}

}  // namespace
}  // namespace korvane
