// Recall on inputs with structure a structured rotation must break up:
// basis vectors and their small sums, sparse vectors, constant vectors,
// vectors with one dominant coordinate, near-duplicates differing in one
// coordinate. Each family is indexed under the dense rotation and under the
// structured one with 1 to 3 rounds, and recall@10 against brute force is
// compared: the default round count keeps the dense rotation's recall, and
// a single round, which leaves a third of the coordinates unmixed, loses
// it — which shows that the check can see poor mixing.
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
  std::vector<float> data;     // c_vectors vectors
  std::vector<float> queries;  // c_queries vectors
};

using Gen = std::mt19937_64;

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n * c_dim, 0.0f); }

// Standard basis vectors and sums of 2 to 10 of them; queries are sums too.
void basisSums(Gen& g, float* v) {
  std::uniform_int_distribution<std::size_t> coord(0, c_dim - 1);
  std::uniform_int_distribution<int> terms(1, 10);
  for (int t = terms(g); t > 0; --t) v[coord(g)] = 1.0f;
}

// 1 to 50 Gaussian non-zeros.
void sparse(Gen& g, float* v) {
  std::uniform_int_distribution<std::size_t> coord(0, c_dim - 1);
  std::uniform_int_distribution<int> nonzeros(1, 50);
  std::normal_distribution<float> value;
  for (int t = nonzeros(g); t > 0; --t) v[coord(g)] = value(g);
}

// Constant vectors, each its own constant, plus a little noise so that they
// are not all collinear.
void constant(Gen& g, float* v) {
  std::normal_distribution<float> level(0.0f, 1.0f), noise(0.0f, 0.01f);
  const float c = level(g);
  for (std::size_t j = 0; j < c_dim; ++j) v[j] = c + noise(g);
}

// Gaussian vectors with one coordinate (out of a few) 1,000 times the rest.
void dominant(Gen& g, float* v) {
  std::normal_distribution<float> value;
  std::uniform_int_distribution<std::size_t> which(0, 7);
  for (std::size_t j = 0; j < c_dim; ++j) v[j] = value(g);
  v[which(g) * 383] = 1000.0f * (value(g) > 0 ? 1.0f : -1.0f);
}

// Groups of 20 copies of a base vector, each copy with one coordinate
// changed; the queries are further such copies of the same bases.
void nearDuplicates(Gen& g, Family& f) {
  std::normal_distribution<float> value;
  std::uniform_int_distribution<std::size_t> coord(0, c_dim - 1);
  constexpr std::size_t c_group = 20;
  std::vector<float> bases(c_vectors / c_group * c_dim);
  for (float& x : bases) x = value(g);
  const auto copy = [&](std::size_t group, float* v) {
    std::copy_n(&bases[group * c_dim], c_dim, v);
    v[coord(g)] += 3.0f * value(g);
  };
  for (std::size_t i = 0; i < c_vectors; ++i) copy(i / c_group, &f.data[i * c_dim]);
  for (std::size_t i = 0; i < c_queries; ++i) {
    copy(i % (c_vectors / c_group), &f.queries[i * c_dim]);
  }
}

template <class Fill>
Family make(const char* name, std::uint64_t seed, Fill fill) {
  Gen g(seed);
  Family f{name, zeros(c_vectors), zeros(c_queries)};
  for (std::size_t i = 0; i < c_vectors; ++i) fill(g, &f.data[i * c_dim]);
  for (std::size_t i = 0; i < c_queries; ++i) fill(g, &f.queries[i * c_dim]);
  return f;
}

std::vector<Family> families() {
  std::vector<Family> out;
  out.push_back(make("basis sums", 1, basisSums));
  out.push_back(make("sparse", 2, sparse));
  out.push_back(make("constant", 3, constant));
  out.push_back(make("one dominant coordinate", 4, dominant));
  Family dup{"near duplicates", zeros(c_vectors), zeros(c_queries)};
  Gen g(5);
  nearDuplicates(g, dup);
  out.push_back(std::move(dup));
  return out;
}

double exactDot(const float* a, const float* b) {
  double s = 0;
  for (std::size_t j = 0; j < c_dim; ++j) s += double(a[j]) * double(b[j]);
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
    const float* query = &f.queries[q * c_dim];
    for (std::size_t i = 0; i < c_vectors; ++i) scores[i] = exactDot(query, &f.data[i * c_dim]);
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
  parts.rotation = std::move(rotation);
  parts.routing = RoutingGraph::init(64);
  parts.rerank_store = RerankStore::sq8;
  auto index = Index::assemble(std::move(parts));
  EXPECT_TRUE(index.has_value());
  std::vector<std::uint64_t> ids(c_vectors);
  for (std::size_t i = 0; i < c_vectors; ++i) ids[i] = i;
  EXPECT_TRUE(index->addBatch(ids, f.data.data(), 2));
  return std::move(*index);
}

TEST(StructuredInputs, DefaultRoundsKeepTheDenseRecallAndOneRoundLosesIt) {
  const std::vector<Family> all = families();
  constexpr std::size_t c_max_rounds_tried = 3;
  // recall[family][0] dense, [r] structured with r rounds.
  std::vector<std::array<double, c_max_rounds_tried + 1>> recalls(all.size());
  for (std::size_t fi = 0; fi < all.size(); ++fi) {
    const Family& f = all[fi];
    recalls[fi][0] = recall(build(Rotation(testsupport::copyOf(testsupport::sharedRotation())), f), f);
    for (std::size_t r = 1; r <= c_max_rounds_tried; ++r) {
      recalls[fi][r] = recall(build(std::move(*StructuredRotation::init(7, r)), f), f);
    }
    std::printf("%-24s dense %.3f  structured rounds 1-3: %.3f %.3f %.3f\n", f.name,
                recalls[fi][0], recalls[fi][1], recalls[fi][2], recalls[fi][3]);
  }
  // Recall on these families moves by a few hundredths from one seed to
  // the next under either kind (near duplicates and constants most), so a
  // family is held to the dense recall less that spread, and the mean over
  // the families more tightly.
  static_assert(StructuredRotation::c_default_rounds <= c_max_rounds_tried);
  double dense_mean = 0, default_mean = 0, one_round_mean = 0;
  for (std::size_t fi = 0; fi < all.size(); ++fi) {
    SCOPED_TRACE(all[fi].name);
    const double dense = recalls[fi][0];
    const double structured = recalls[fi][StructuredRotation::c_default_rounds];
    EXPECT_GE(structured, dense - 0.04);
    dense_mean += dense / double(all.size());
    default_mean += structured / double(all.size());
    one_round_mean += recalls[fi][1] / double(all.size());
  }
  EXPECT_GE(default_mean, dense_mean - 0.015);
  EXPECT_LT(one_round_mean, dense_mean - 0.1) << "one round mixes as well as the dense rotation";
}

}  // namespace
}  // namespace korvane
