// Recall on inputs with structure a structured rotation must break up:
// basis vectors and their small sums, sparse vectors, constant vectors,
// vectors with one dominant coordinate, near-duplicates differing in one
// coordinate. Each family is indexed under the dense rotation and under the
// structured one with 1 to 3 rounds, at several dimensions (the structured
// windows of a width that is not a power of two overlap by different
// amounts), and recall@10 against brute force is compared: the default
// round count keeps the dense rotation's recall, and a single round, which
// leaves the coordinates outside its window unmixed, loses it — which shows
// that the check can see poor mixing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "support/rotation.h"

namespace korvane {
namespace {

constexpr std::size_t c_vectors = 600;
constexpr std::size_t c_queries = 200;
constexpr std::size_t c_k = 10;
constexpr std::size_t c_m = 64;

struct Family {
  const char* name;
  std::size_t dim;
  std::vector<float> data;     // c_vectors vectors of dim components
  std::vector<float> queries;  // c_queries vectors
};

using Gen = std::mt19937_64;

std::vector<float> zeros(std::size_t n, std::size_t dim) {
  return std::vector<float>(n * dim, 0.0f);
}

// Standard basis vectors and sums of 2 to 10 of them; queries are sums too.
void basisSums(Gen& g, float* v, std::size_t dim) {
  std::uniform_int_distribution<std::size_t> coord(0, dim - 1);
  std::uniform_int_distribution<int> terms(1, 10);
  for (int t = terms(g); t > 0; --t) v[coord(g)] = 1.0f;
}

// 1 to 50 Gaussian non-zeros.
void sparse(Gen& g, float* v, std::size_t dim) {
  std::uniform_int_distribution<std::size_t> coord(0, dim - 1);
  std::uniform_int_distribution<int> nonzeros(1, 50);
  std::normal_distribution<float> value;
  for (int t = nonzeros(g); t > 0; --t) v[coord(g)] = value(g);
}

// Constant vectors, each its own constant, plus a little noise so that they
// are not all collinear.
void constant(Gen& g, float* v, std::size_t dim) {
  std::normal_distribution<float> level(0.0f, 1.0f), noise(0.0f, 0.01f);
  const float c = level(g);
  for (std::size_t j = 0; j < dim; ++j) v[j] = c + noise(g);
}

// Gaussian vectors with one coordinate (out of a few) 1,000 times the rest.
void dominant(Gen& g, float* v, std::size_t dim) {
  std::normal_distribution<float> value;
  std::uniform_int_distribution<std::size_t> which(0, 7);
  for (std::size_t j = 0; j < dim; ++j) v[j] = value(g);
  v[which(g) * (dim / 8)] = 1000.0f * (value(g) > 0 ? 1.0f : -1.0f);
}

// Groups of 20 copies of a base vector, each copy with one coordinate
// changed; the queries are further such copies of the same bases.
void nearDuplicates(Gen& g, Family& f) {
  std::normal_distribution<float> value;
  const std::size_t dim = f.dim;
  std::uniform_int_distribution<std::size_t> coord(0, dim - 1);
  constexpr std::size_t c_group = 20;
  std::vector<float> bases(c_vectors / c_group * dim);
  for (float& x : bases) x = value(g);
  const auto copy = [&](std::size_t group, float* v) {
    std::copy_n(&bases[group * dim], dim, v);
    v[coord(g)] += 3.0f * value(g);
  };
  for (std::size_t i = 0; i < c_vectors; ++i) copy(i / c_group, &f.data[i * dim]);
  for (std::size_t i = 0; i < c_queries; ++i) {
    copy(i % (c_vectors / c_group), &f.queries[i * dim]);
  }
}

template <class Fill>
Family make(const char* name, std::uint64_t seed, std::size_t dim, Fill fill) {
  Gen g(seed);
  Family f{name, dim, zeros(c_vectors, dim), zeros(c_queries, dim)};
  for (std::size_t i = 0; i < c_vectors; ++i) fill(g, &f.data[i * dim], dim);
  for (std::size_t i = 0; i < c_queries; ++i) fill(g, &f.queries[i * dim], dim);
  return f;
}

std::vector<Family> families(std::size_t dim) {
  std::vector<Family> out;
  out.push_back(make("basis sums", 1, dim, basisSums));
  out.push_back(make("sparse", 2, dim, sparse));
  out.push_back(make("constant", 3, dim, constant));
  out.push_back(make("one dominant coordinate", 4, dim, dominant));
  Family dup{"near duplicates", dim, zeros(c_vectors, dim), zeros(c_queries, dim)};
  Gen g(5);
  nearDuplicates(g, dup);
  out.push_back(std::move(dup));
  return out;
}

double exactDot(const float* a, const float* b, std::size_t dim) {
  double s = 0;
  for (std::size_t j = 0; j < dim; ++j) s += double(a[j]) * double(b[j]);
  return s;
}

// recall@10 of the index's answers; a returned vector whose exact score
// ties the 10th best counts as a hit, so that families full of ties (basis
// sums) are judged fairly.
double recall(const Index& index, const Family& f) {
  auto ctx = SearchContext::init(index, c_m);
  EXPECT_TRUE(ctx.has_value());
  std::size_t hits = 0;
  std::vector<double> scores(c_vectors);
  for (std::size_t q = 0; q < c_queries; ++q) {
    const float* query = &f.queries[q * f.dim];
    for (std::size_t i = 0; i < c_vectors; ++i) {
      scores[i] = exactDot(query, &f.data[i * f.dim], f.dim);
    }
    std::vector<double> sorted = scores;
    std::nth_element(sorted.begin(), sorted.begin() + (c_k - 1), sorted.end(), std::greater<>());
    const double kth = sorted[c_k - 1];
    const double tolerance = 1e-6 * std::max(1.0, std::abs(kth));
    std::array<SearchResult, c_k> out;
    const std::size_t n = index.search(*ctx, query, out);
    for (std::size_t i = 0; i < n; ++i) hits += scores[out[i].id] >= kth - tolerance;
  }
  return double(hits) / double(c_queries * c_k);
}

Index build(Rotation rotation, const Family& f) {
  IndexParts parts;
  parts.dims = *Dimensions::of(f.dim);
  parts.payloads = PayloadStore(parts.dims.width);
  parts.rotation = std::move(rotation);
  parts.routing = RoutingGraph::init(64, parts.dims.codeWords());
  parts.rerank_store = RerankStore::sq8;
  auto index = Index::assemble(std::move(parts));
  EXPECT_TRUE(index.has_value());
  std::vector<std::uint64_t> ids(c_vectors);
  for (std::size_t i = 0; i < c_vectors; ++i) ids[i] = i;
  EXPECT_TRUE(index->addBatch(ids, f.data.data(), 2));
  return std::move(*index);
}

class StructuredInputs : public testing::TestWithParam<std::size_t> {};

TEST_P(StructuredInputs, DefaultRoundsKeepTheDenseRecallAndOneRoundLosesIt) {
  const std::size_t dim = GetParam();
  const std::size_t width = Dimensions::paddedWidth(dim);
  const std::vector<Family> all = families(dim);
  const std::size_t rounds = StructuredRotation::defaultRoundsFor(width);
  // Per family: recall under the dense rotation, the structured one with
  // its default rounds for the width, and with one round.
  struct Recalls {
    double dense, structured, one_round;
  };
  std::vector<Recalls> recalls(all.size());
  for (std::size_t fi = 0; fi < all.size(); ++fi) {
    const Family& f = all[fi];
    // At the default width, the matrix the build drew once for the tests.
    Rotation dense = dim == c_dim ? Rotation(testsupport::copyOf(testsupport::sharedRotation()))
                                  : std::move(*Rotation::init(RotationKind::dense, 11, width));
    recalls[fi].dense = recall(build(std::move(dense), f), f);
    recalls[fi].structured =
        recall(build(std::move(*StructuredRotation::init(7, rounds, width)), f), f);
    recalls[fi].one_round = recall(build(std::move(*StructuredRotation::init(7, 1, width)), f), f);
    std::printf("%5zu %-24s dense %.3f  structured, %zu rounds %.3f, 1 round %.3f\n", dim, f.name,
                recalls[fi].dense, rounds, recalls[fi].structured, recalls[fi].one_round);
  }
  // Recall on these families moves by a few hundredths from one seed to
  // the next under either kind (near duplicates and constants most), so at
  // the default width a family is held to the dense recall less that
  // spread, and the mean over the families more tightly. Narrower codes
  // spread far more: at 384 components the constant family's recall ranges
  // from 0.27 to 0.45 between seeds under either kind (its mean over four
  // seeds is 0.38 for both), so there only the mean over the families is
  // held to the dense one, a little less tightly.
  double dense_mean = 0, default_mean = 0, one_round_mean = 0;
  for (std::size_t fi = 0; fi < all.size(); ++fi) {
    SCOPED_TRACE(all[fi].name);
    if (dim == c_dim) {
      EXPECT_GE(recalls[fi].structured, recalls[fi].dense - 0.04);
    }
    dense_mean += recalls[fi].dense / double(all.size());
    default_mean += recalls[fi].structured / double(all.size());
    one_round_mean += recalls[fi].one_round / double(all.size());
  }
  EXPECT_GE(default_mean, dense_mean - (dim == c_dim ? 0.015 : 0.03));
  // At 384 components one round's window covers 256 of them, and the
  // families lose about as much there as they gain on the dominant
  // coordinate: the check sees poor mixing at the wider widths.
  if (dim >= 784) {
    EXPECT_LT(one_round_mean, dense_mean - 0.1) << "one round mixes as well as the dense rotation";
  }
}

// 3072 (windows of 2048 overlapping by 1024), and widths whose two windows
// overlap by little (384: 256 + 256 over 384; 784, padded to 832: 512 + 512
// over 832) or by much (1536: 1024 + 1024 over 1536).
INSTANTIATE_TEST_SUITE_P(Widths, StructuredInputs, testing::Values(384, 784, 1536, 3072),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "d" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace korvane
