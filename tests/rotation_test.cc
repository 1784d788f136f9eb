/*
 * Tests for the rotation code. One group checks that the vector dot kernel matches dotScalar bit
 * for bit, and that the blocked and row-by-row Gram-Schmidt schedules give the same matrix and
 * leave the stream in the same state. The RotationTest fixture builds one seed-0 RandomRotation
 * per suite, and each of its cases reads that shared object. Those cases check that the seed
 * decides the matrix, that rows are orthonormal and that apply keeps lengths and angles. They also
 * check that every kernel form and batch path equals dotScalar of each row bit for bit. A final
 * test repeats this for other widths, refused widths and the Rotation wrapper.
 */
#include "codes/rotation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Deterministic for a given seed because mt19937 is fully specified; scale is the standard
// deviation.
std::vector<float> randomVector(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

TEST(Dot, VectorKernelIsBitIdenticalToScalarDefinition) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -0.0f, 1e-38f, 3e38f};
  // Lengths just under, at and over 8 and 16, plus zero and a large length, so each way a length
  // can divide by those is tried.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 3072u}) {
    SCOPED_TRACE(n);
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      std::vector<float> a = randomVector(n, seed), b = randomVector(n, seed + 1000, 100.0f);
      // Only the last seed plants a value: 19 % 5 = 4 selects 3e38f, put mid-vector, where its
      // product with an element of b (scale 100) can overflow to infinity in both forms.
      if (seed == 19 && n > 0) a[n / 2] = specials[seed % 5];
      ASSERT_TRUE(sameBits(dot(a.data(), b.data(), n), dotScalar(a.data(), b.data(), n)));
    }
  }
}

// A fill that sometimes produces an all-zero row, decided from the stream
// state alone, so that a schedule which rewinds the stream sees the same
// decisions: this drives the redraw path of both schedules.
void fillSometimesZero(Xoshiro256pp& rng, float* row, std::size_t n) {
  // The decision is read from a copy, so rng is not advanced by it and fillStandardNormal consumes
  // exactly what it would without this check.
  Xoshiro256pp peek = rng;
  // Roughly one fill in seven comes out all zero.
  const bool zero = peek.next() % 7 == 0;
  fillStandardNormal(rng, row, n);
  if (zero) std::memset(row, 0, n * sizeof(float));
}

TEST(GramSchmidt, BlockedScheduleIsBitIdenticalToRowByRow) {
  for (std::size_t n : {8u, 64u, 136u, 200u}) {
    for (RowFill fill : {RowFill{fillStandardNormal}, RowFill{fillSometimesZero}}) {
      SCOPED_TRACE(n);
      std::vector<float> blocked(n * n), plain(n * n);
      // Equal seeds give both schedules the same starting state, so any difference comes from the
      // schedule itself.
      Xoshiro256pp r1 = Xoshiro256pp::fromSeed(n), r2 = Xoshiro256pp::fromSeed(n);
      drawOrthonormal(blocked.data(), n, r1, fill, true);
      drawOrthonormal(plain.data(), n, r2, fill, false);
      ASSERT_EQ(std::memcmp(blocked.data(), plain.data(), n * n * sizeof(float)), 0);
      ASSERT_EQ(r1.s, r2.s) << "both schedules consume the stream identically";
      for (std::size_t i = 0; i < n; ++i) {
        // Only row norms are checked here; orthogonality is covered by the rotation tests.
        EXPECT_NEAR(dot(&plain[i * n], &plain[i * n], n), 1.0f, 1e-5f);
      }
    }
  }
}

class RotationTest : public ::testing::Test {
 protected:
  // Built once for the whole suite because every RotationTest case reads the same seed-0 matrix;
  // if init fails, the ASSERT returns early and rotation stays null.
  static void SetUpTestSuite() {
    auto r = RandomRotation::init(0);
    ASSERT_TRUE(r.has_value());
    // Moved to the heap so the matrix outlives this call; TearDownTestSuite deletes it.
    rotation = new RandomRotation(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete rotation;
    rotation = nullptr;
  }
  static RandomRotation* rotation;
};
RandomRotation* RotationTest::rotation = nullptr;

TEST_F(RotationTest, SeedDeterminesTheMatrix) {
  auto again = RandomRotation::init(0);
  auto other = RandomRotation::init(1);
  ASSERT_TRUE(again && other);
  const std::size_t bytes = c_dim * c_dim * sizeof(float);
  EXPECT_EQ(std::memcmp(rotation->rows().data(), again->rows().data(), bytes), 0);
  EXPECT_NE(std::memcmp(rotation->rows().data(), other->rows().data(), bytes), 0);
}

TEST_F(RotationTest, RowsAreOrthonormal) {
  const float* m = rotation->rows().data();
  // Rows are sampled with strides 97 and 389 to keep the cost bounded; the off-diagonal tolerance
  // is ten times looser because cross terms accumulate more rounding error.
  for (std::size_t i = 0; i < c_dim; i += 97) {
    EXPECT_NEAR(dot(m + i * c_dim, m + i * c_dim, c_dim), 1.0f, 2e-5f);
    for (std::size_t j = i + 1; j < c_dim; j += 389) {
      EXPECT_NEAR(dot(m + i * c_dim, m + j * c_dim, c_dim), 0.0f, 2e-4f);
    }
  }
}

TEST_F(RotationTest, ApplyPreservesGeometry) {
  // out starts at 1.0 so that a slot apply never writes would fail the zero check.
  std::vector<float> zero(c_dim, 0.0f), out(c_dim, 1.0f);
  rotation->apply(zero.data(), out.data());
  for (float v : out) ASSERT_EQ(v, 0.0f);

  std::vector<float> unit(c_dim, 0.0f);
  // Rotating the basis vector e_1234 picks out column 1234: output i is row i dotted with e_1234,
  // which is exactly m[i * c_dim + 1234], so exact equality is expected.
  unit[1234] = 1.0f;
  rotation->apply(unit.data(), out.data());
  for (std::size_t i = 0; i < c_dim; ++i) {
    ASSERT_EQ(out[i], rotation->rows()[i * c_dim + 1234]);
  }

  std::vector<float> x = randomVector(c_dim, 1), y = randomVector(c_dim, 2);
  std::vector<float> rx(c_dim), ry(c_dim);
  rotation->apply(x.data(), rx.data());
  rotation->apply(y.data(), ry.data());
  const float xx = dotScalar(x.data(), x.data(), c_dim);
  // The norm gets a relative tolerance; the inner product of two vectors gets a fixed absolute
  // one.
  EXPECT_NEAR(dotScalar(rx.data(), rx.data(), c_dim), xx, 1e-3f * xx);
  EXPECT_NEAR(dotScalar(rx.data(), ry.data(), c_dim), dotScalar(x.data(), y.data(), c_dim), 0.05f);
}

// Every kernel form against the scalar definition of every output, on the
// full matrix: the AVX2 form always, the AVX-512 form where the CPU has it.
TEST_F(RotationTest, EveryKernelFormEqualsTheScalarDotOnTheFullMatrix) {
  // 41 input vectors; every fifth (v = 0, 5, 10, ...) is scaled by 1e3 to stress rounding.
  const std::size_t count = 41;
  std::vector<float> in(count * c_dim);
  for (std::size_t v = 0; v < count; ++v) {
    std::vector<float> x = randomVector(c_dim, 500 + v, v % 5 == 0 ? 1e3f : 1.0f);
    std::copy(x.begin(), x.end(), in.begin() + v * c_dim);
  }
  // Vector 3 is all zero, 7 holds a NaN, 8 an infinity and 9 a near-maximum float, so special
  // values must propagate exactly as in the scalar definition.
  std::fill_n(in.begin() + 3 * c_dim, c_dim, 0.0f);
  in[7 * c_dim + 11] = std::numeric_limits<float>::quiet_NaN();
  in[8 * c_dim + 3000] = std::numeric_limits<float>::infinity();
  in[9 * c_dim + 5] = 3e38f;
  const float* m = rotation->rows().data();
  std::vector<float> want(count * c_dim);
  for (std::size_t v = 0; v < count; ++v) {
    for (std::size_t i = 0; i < c_dim; ++i) {
      // Reference result: output i of vector v is dotScalar of row i with that input.
      want[v * c_dim + i] = dotScalar(m + i * c_dim, in.data() + v * c_dim, c_dim);
    }
  }
  const auto same = [](const float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!sameBits(a[i], b[i])) return false;
    }
    return true;
  };
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    SCOPED_TRACE(isa == Isa::avx2 ? "AVX2" : "AVX-512");
    // A form the CPU lacks is skipped rather than failed.
    if (!isaSupported(isa)) {
      std::printf("this CPU has no AVX-512: its kernels are not compared\n");
      continue;
    }
    // -1.0 marks slots no kernel has written.
    std::vector<float> out(count * c_dim, -1.0f);
    for (std::size_t v = 0; v < count; ++v) {
      rotation->applyWith(isa, in.data() + v * c_dim, out.data() + v * c_dim);
    }
    EXPECT_TRUE(same(out.data(), want.data(), out.size())) << "apply";
    // Batches of every size around the kernels' groups and tiles, with
    // strides wider than a vector.
    for (std::size_t n : {1u, 2u, 5u, 6u, 7u, 13u, 30u, 31u, 41u}) {
      SCOPED_TRACE(n);
      // Both strides leave padding after each vector; the out padding must keep its -1.0.
      const std::size_t in_stride = c_dim + 8, out_stride = c_dim + 16;
      std::vector<float> strided(n * in_stride), got(n * out_stride, -1.0f);
      for (std::size_t v = 0; v < n; ++v) {
        std::copy_n(in.data() + v * c_dim, c_dim, strided.data() + v * in_stride);
      }
      rotation->applyBatchWith(isa, strided.data(), in_stride, n, got.data(), out_stride);
      for (std::size_t v = 0; v < n; ++v) {
        ASSERT_TRUE(same(got.data() + v * out_stride, want.data() + v * c_dim, c_dim)) << v;
        ASSERT_EQ(got[v * out_stride + c_dim], -1.0f) << "wrote past the vector";
      }
    }
  }
}

TEST_F(RotationTest, ApplyBatchIsBitIdenticalToApply) {
  const std::size_t count = 70;
  std::vector<float> in(count * c_dim);
  for (std::size_t v = 0; v < count; ++v) {
    std::vector<float> x = randomVector(c_dim, 100 + v);
    std::copy(x.begin(), x.end(), in.begin() + v * c_dim);
  }
  std::vector<float> one(c_dim);
  // Batch sizes that are small, odd and equal to the full 70.
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 70u}) {
    SCOPED_TRACE(n);
    std::vector<float> out(n * c_dim);
    rotation->applyBatch(in.data(), c_dim, n, out.data(), c_dim);
    for (std::size_t v = 0; v < n; ++v) {
      rotation->apply(in.data() + v * c_dim, one.data());
      // apply itself against the scalar definition of every output.
      ASSERT_TRUE(sameBits(one[v], dotScalar(rotation->rows().data() + v * c_dim,
                                             in.data() + v * c_dim, c_dim)));
      ASSERT_EQ(std::memcmp(one.data(), out.data() + v * c_dim, c_dim * sizeof(float)), 0);
    }
  }
}

// Matrices of other widths: drawn the same way whatever the schedule,
// orthonormal, and applied by every kernel form (the run-time-width forms,
// which the default width does not use) exactly as the scalar dot of each
// row. Widths that are not a positive multiple of 64 are refused.
TEST(RandomRotationWidths, EveryWidthIsOrthonormalAndEveryKernelIsTheScalarDot) {
  for (std::size_t width : {64u, 128u, 192u, 384u, 448u}) {
    SCOPED_TRACE(width);
    auto r = RandomRotation::init(7, width);
    // The blocked and row-by-row schedules must give byte-identical matrices at each width.
    auto plain = RandomRotation::initRowByRow(7, width);
    ASSERT_TRUE(r && plain);
    ASSERT_EQ(r->width(), width);
    ASSERT_EQ(r->rows().size(), width * width);
    ASSERT_EQ(std::memcmp(r->rows().data(), plain->rows().data(), width * width * sizeof(float)),
              0);
    const float* m = r->rows().data();
    for (std::size_t i = 0; i < width; i += 7) {
      EXPECT_NEAR(dot(m + i * width, m + i * width, width), 1.0f, 1e-5f);
      // The neighbour row wraps; for width 64, i reaches 63 and (63 + 1) % 64 pairs it with row 0.
      EXPECT_NEAR(dot(m + i * width, m + ((i + 1) % width) * width, width), 0.0f, 1e-5f);
    }
    const std::size_t count = 13, in_stride = width + 8, out_stride = width + 16;
    std::vector<float> in(count * in_stride);
    for (std::size_t v = 0; v < count; ++v) {
      std::vector<float> x = randomVector(width, 900 + v, v % 4 == 0 ? 1e3f : 1.0f);
      std::copy(x.begin(), x.end(), in.begin() + v * in_stride);
    }
    // A NaN in vector 2 checks propagation through the run-time-width kernels.
    in[2 * in_stride + 1] = std::numeric_limits<float>::quiet_NaN();
    for (Isa isa : {Isa::avx2, Isa::avx512}) {
      SCOPED_TRACE(isa == Isa::avx2 ? "AVX2" : "AVX-512");
      if (!isaSupported(isa)) continue;
      std::vector<float> got(count * out_stride, -1.0f), one(width);
      r->applyBatchWith(isa, in.data(), in_stride, count, got.data(), out_stride);
      for (std::size_t v = 0; v < count; ++v) {
        r->applyWith(isa, in.data() + v * in_stride, one.data());
        for (std::size_t i = 0; i < width; ++i) {
          const float want = dotScalar(m + i * width, in.data() + v * in_stride, width);
          ASSERT_TRUE(sameBits(one[i], want)) << v << ", " << i;
          ASSERT_TRUE(sameBits(got[v * out_stride + i], want)) << v << ", " << i;
        }
        // Checks the first padding float after each output vector.
        ASSERT_EQ(got[v * out_stride + width], -1.0f) << "wrote past the vector";
      }
    }
    // Building from existing rows must also accept these widths.
    auto copy = RandomRotation::fromRows(m, width);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->width(), width);
  }
  // 0, 8, 100 and 3080 are not positive multiples of 64; 3080 / 64 is 48.125.
  for (std::size_t width : {0u, 8u, 100u, 3080u}) {
    SCOPED_TRACE(width);
    EXPECT_FALSE(RandomRotation::init(1, width).has_value());
  }
  // Both rotation kinds must report the requested width, and a copy of the dense one keeps it.
  auto structured = Rotation::init(RotationKind::structured, 3, 384);
  auto dense = Rotation::init(RotationKind::dense, 3, 384);
  ASSERT_TRUE(structured && dense);
  EXPECT_EQ(structured->width(), 384u);
  EXPECT_EQ(dense->width(), 384u);
  auto copied = dense->copy();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->width(), 384u);
}

}  // namespace
}  // namespace korvane
