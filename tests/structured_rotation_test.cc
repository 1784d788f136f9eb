#include "codes/structured_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "util/random.h"

namespace korvane {
namespace {

using Rotation = StructuredRotation;

std::vector<float> gaussian(std::uint64_t seed, float scale = 1.0f) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(c_dim);
  for (float& x : v) x = dist(gen);
  return v;
}

double exactDot(const float* a, const float* b) {
  double s = 0;
  for (std::size_t i = 0; i < c_dim; ++i) s += double(a[i]) * double(b[i]);
  return s;
}

// Inputs that reach every corner of the arithmetic: Gaussians of several
// scales, zeros of both signs, a NaN, infinities, values near the largest
// and the smallest floats, subnormals, exact ties (a = b gives +0 in a − b).
std::vector<std::vector<float>> hostileInputs() {
  std::vector<std::vector<float>> out;
  for (std::uint64_t s = 0; s < 6; ++s) out.push_back(gaussian(s, s == 5 ? 1e30f : 1.0f));
  std::vector<float> v(c_dim, 0.0f);
  out.push_back(v);
  std::fill(v.begin(), v.end(), -0.0f);
  out.push_back(v);
  v = gaussian(10);
  v[17] = std::numeric_limits<float>::quiet_NaN();
  v[2500] = std::numeric_limits<float>::infinity();
  out.push_back(v);
  v = gaussian(11);
  v[3] = -std::numeric_limits<float>::infinity();
  v[1500] = 3e38f;
  v[1501] = -3e38f;
  out.push_back(v);
  v.assign(c_dim, std::numeric_limits<float>::denorm_min());
  for (std::size_t i = 0; i < c_dim; i += 3) v[i] = 1e-38f;
  out.push_back(v);
  v.assign(c_dim, 1.0f);
  out.push_back(v);
  return out;
}

// Bit patterns, so that NaNs and the signs of zeros are compared too.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(StructuredRotation, EveryKernelEqualsTheScalarTwinForEveryRoundCount) {
  const auto inputs = hostileInputs();
  for (std::size_t rounds = 1; rounds <= Rotation::c_max_rounds; ++rounds) {
    SCOPED_TRACE(rounds);
    auto r = Rotation::init(1000 + rounds, rounds);
    ASSERT_TRUE(r.has_value());
    for (Isa isa : {Isa::avx2, Isa::avx512}) {
      SCOPED_TRACE(isa == Isa::avx2 ? "AVX2" : "AVX-512");
      if (!isaSupported(isa)) {
        std::printf("this CPU has no AVX-512: its kernels are not compared\n");
        continue;
      }
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<float> want(c_dim), got(c_dim, -1.0f);
        r->applyScalar(inputs[i].data(), want.data());
        r->applyWith(isa, inputs[i].data(), got.data());
        ASSERT_TRUE(sameBits(got, want));
      }
      // A batch with strides wider than a vector, each vector as alone.
      const std::size_t n = inputs.size(), in_stride = c_dim + 8, out_stride = c_dim + 16;
      std::vector<float> strided(n * in_stride), got(n * out_stride, -1.0f);
      for (std::size_t v = 0; v < n; ++v) {
        std::copy(inputs[v].begin(), inputs[v].end(), strided.begin() + v * in_stride);
      }
      r->applyBatchWith(isa, strided.data(), in_stride, n, got.data(), out_stride);
      for (std::size_t v = 0; v < n; ++v) {
        std::vector<float> want(c_dim);
        r->applyScalar(inputs[v].data(), want.data());
        ASSERT_TRUE(sameBits({got.begin() + v * out_stride, got.begin() + v * out_stride + c_dim},
                             want));
        ASSERT_EQ(got[v * out_stride + c_dim], -1.0f) << "wrote past the vector";
      }
    }
  }
}

TEST(StructuredRotation, PreservesNormsAndInnerProducts) {
  auto r = Rotation::init(3);
  ASSERT_TRUE(r.has_value());
  std::vector<float> zero(c_dim, 0.0f), out(c_dim, 1.0f);
  r->apply(zero.data(), out.data());
  for (float v : out) ASSERT_EQ(v, 0.0f);
  std::vector<std::vector<float>> xs;
  for (std::uint64_t s = 0; s < 8; ++s) xs.push_back(gaussian(100 + s, s % 2 ? 1e-3f : 10.0f));
  std::vector<std::vector<float>> rx(xs.size(), std::vector<float>(c_dim));
  for (std::size_t i = 0; i < xs.size(); ++i) r->apply(xs[i].data(), rx[i].data());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double norm = exactDot(xs[i].data(), xs[i].data());
    EXPECT_NEAR(exactDot(rx[i].data(), rx[i].data()) / norm, 1.0, 2e-6) << i;
    for (std::size_t j = i + 1; j < xs.size(); ++j) {
      const double scale = std::sqrt(norm * exactDot(xs[j].data(), xs[j].data()));
      EXPECT_NEAR(exactDot(rx[i].data(), rx[j].data()) / scale,
                  exactDot(xs[i].data(), xs[j].data()) / scale, 2e-6)
          << i << ", " << j;
    }
  }
}

// The images of the basis vectors are the matrix's columns: unit length and
// mutually orthogonal (sampled pairs), and, from three rounds on, spread
// over every component.
TEST(StructuredRotation, ColumnsAreOrthonormalAndSpread) {
  struct Row {
    std::size_t rounds;
    bool spread;
  };
  for (const Row row : {Row{1, false}, Row{2, false}, Row{3, true}, Row{4, true}}) {
    SCOPED_TRACE(row.rounds);
    auto r = Rotation::init(5, row.rounds);
    ASSERT_TRUE(r.has_value());
    std::vector<std::vector<float>> columns;
    std::vector<float> e(c_dim, 0.0f);
    float largest = 0.0f;
    std::size_t zeros = 0;
    for (std::size_t c = 0; c < c_dim; ++c) {
      e[c] = 1.0f;
      std::vector<float> col(c_dim);
      r->apply(e.data(), col.data());
      e[c] = 0.0f;
      for (float v : col) {
        largest = std::max(largest, std::abs(v));
        zeros += v == 0.0f;
      }
      ASSERT_NEAR(exactDot(col.data(), col.data()), 1.0, 1e-5) << c;
      if (c % 101 == 0) columns.push_back(std::move(col));
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      for (std::size_t j = i + 1; j < columns.size(); ++j) {
        ASSERT_NEAR(exactDot(columns[i].data(), columns[j].data()), 0.0, 1e-6) << i << ", " << j;
      }
    }
    // A Gaussian orthogonal matrix puts at most about 0.08 in any entry of
    // a 3072-column; one or two rounds leave whole blocks of each column
    // zero (and the last third of the basis untouched by one round).
    if (row.spread) {
      EXPECT_LT(largest, 0.15f);
    } else {
      EXPECT_GE(zeros, c_dim * c_dim / 9);
    }
  }
}

TEST(StructuredRotation, TheSeedAndTheSignsDetermineIt) {
  auto a = Rotation::init(0), b = Rotation::init(0), c = Rotation::init(1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->rounds(), Rotation::c_default_rounds);
  EXPECT_EQ(a->memoryBytes(), Rotation::c_default_rounds * Rotation::c_window / 8);
  // The signs are the generator's first outputs.
  Xoshiro256pp rng = Xoshiro256pp::fromSeed(0);
  for (std::uint64_t w : a->signs()) ASSERT_EQ(w, rng.next());
  const std::vector<float> x = gaussian(9);
  std::vector<float> ya(c_dim), yb(c_dim), yc(c_dim), yd(c_dim);
  a->apply(x.data(), ya.data());
  b->apply(x.data(), yb.data());
  c->apply(x.data(), yc.data());
  EXPECT_TRUE(sameBits(ya, yb));
  EXPECT_FALSE(sameBits(ya, yc));
  auto d = Rotation::fromSigns(a->signs());
  ASSERT_TRUE(d.has_value());
  d->apply(x.data(), yd.data());
  EXPECT_TRUE(sameBits(ya, yd));
}

// Widths other than the default: a power of two is one window, anything
// else two overlapping windows of the largest power of two below it. Every
// kernel equals the scalar twin, the transform keeps norms and inner
// products, and three rounds spread a basis vector over every component.
TEST(StructuredRotation, EveryWidthKeepsGeometryAndMatchesTheScalarTwin) {
  struct Row {
    std::size_t width, window;
  };
  for (const Row row : {Row{64, 64}, Row{128, 128}, Row{192, 128}, Row{384, 256},
                        Row{768, 512}, Row{832, 512}, Row{1024, 1024}, Row{1536, 1024},
                        Row{3072, 2048}, Row{4096, 4096}, Row{16384, 16384}}) {
    const std::size_t w = row.width;
    SCOPED_TRACE(w);
    EXPECT_EQ(Rotation::windowFor(w), row.window);
    auto r = Rotation::init(40 + w, Rotation::c_default_rounds, w);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->width(), w);
    EXPECT_EQ(r->signs().size(), Rotation::c_default_rounds * row.window / 64);
    std::mt19937_64 gen(w);
    std::normal_distribution<float> dist;
    std::vector<std::vector<float>> inputs(4, std::vector<float>(w));
    for (auto& v : inputs) {
      for (float& x : v) x = dist(gen);
    }
    inputs[2].assign(w, -0.0f);
    inputs[3][w / 3] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> want(inputs.size(), std::vector<float>(w));
    for (std::size_t i = 0; i < inputs.size(); ++i) r->applyScalar(inputs[i].data(), want[i].data());
    for (Isa isa : {Isa::avx2, Isa::avx512}) {
      if (!isaSupported(isa)) continue;
      SCOPED_TRACE(isa == Isa::avx2 ? "AVX2" : "AVX-512");
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::vector<float> got(w, -1.0f);
        r->applyWith(isa, inputs[i].data(), got.data());
        ASSERT_TRUE(sameBits(got, want[i])) << i;
      }
    }
    const auto exact = [w](const std::vector<float>& a, const std::vector<float>& b) {
      double s = 0;
      for (std::size_t i = 0; i < w; ++i) s += double(a[i]) * double(b[i]);
      return s;
    };
    const double n0 = exact(inputs[0], inputs[0]), n1 = exact(inputs[1], inputs[1]);
    EXPECT_NEAR(exact(want[0], want[0]) / n0, 1.0, 2e-6);
    EXPECT_NEAR(exact(want[0], want[1]) / std::sqrt(n0 * n1),
                exact(inputs[0], inputs[1]) / std::sqrt(n0 * n1), 2e-6);
    // The first and the last basis vectors reach (nearly) every component:
    // sums of equal magnitudes cancel to exact zeros in a few places, most
    // for the last one, which the first round leaves alone when the width
    // is not a power of two.
    for (std::size_t c : {std::size_t{0}, w - 1}) {
      std::vector<float> e(w, 0.0f), col(w);
      e[c] = 1.0f;
      r->apply(e.data(), col.data());
      EXPECT_NEAR(exact(col, col), 1.0, 1e-5);
      std::size_t reached = 0;
      for (float v : col) reached += v != 0.0f;
      EXPECT_GE(reached, w * 3 / 4) << c;
    }
    auto copy = Rotation::fromSigns(r->signs(), w);
    ASSERT_TRUE(copy.has_value());
    std::vector<float> again(w);
    copy->apply(inputs[0].data(), again.data());
    EXPECT_TRUE(sameBits(again, want[0]));
  }
  for (std::size_t w : {0u, 32u, 100u, 3100u}) {
    SCOPED_TRACE(w);
    EXPECT_FALSE(Rotation::init(1, 3, w).has_value());
    EXPECT_FALSE(Rotation::fromSigns(std::vector<std::uint64_t>(96), w).has_value());
  }
}

TEST(StructuredRotation, RefusesImpossibleRoundCounts) {
  EXPECT_FALSE(Rotation::init(0, 0).has_value());
  EXPECT_FALSE(Rotation::init(0, Rotation::c_max_rounds + 1).has_value());
  std::vector<std::uint64_t> words((Rotation::c_max_rounds + 1) * Rotation::c_words_per_round);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, Rotation::c_words_per_round + 1,
                        words.size()}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Rotation::fromSigns(std::span(words).first(n)).has_value());
  }
}

}  // namespace
}  // namespace korvane
