// Indexes of every dimension, through the C interface: single and batch
// additions, plain, filtered and batch searches, saving and loading,
// removal and compaction, under each metric, both rotations, with and
// without a centre. Answers are checked against brute force over the
// vectors as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "korvane.h"
#include "support/temp_dir.h"

namespace {

struct Row {
  std::size_t dim;
  int rotation;
  int metric;
  int centre;
  int store;
};

const char* metricName(int metric) {
  return metric == KORVANE_METRIC_L2 ? "l2" : metric == KORVANE_METRIC_COSINE ? "cosine" : "ip";
}

// n vectors of `dim` components around a few cluster centres, all sharing
// an offset (as most real data does), vector i at dim * i.
std::vector<float> clustered(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> offset(dim), centres(8 * dim), out(n * dim);
  for (float& v : offset) v = 0.5f + 0.2f * normal(rng);
  for (float& v : centres) v = normal(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = &centres[(i % 8) * dim];
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = offset[j] + c[j] + 0.6f * normal(rng);
  }
  return out;
}

// The exact score of x for q under `metric`, in double.
double exactScore(int metric, const float* q, const float* x, std::size_t dim) {
  double dot = 0, qq = 0, xx = 0, dd = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    dot += double(q[j]) * x[j];
    qq += double(q[j]) * q[j];
    xx += double(x[j]) * x[j];
    dd += (double(q[j]) - x[j]) * (double(q[j]) - x[j]);
  }
  if (metric == KORVANE_METRIC_L2) return dd;
  if (metric == KORVANE_METRIC_COSINE) return dot / std::sqrt(qq * xx);
  return dot;
}

bool better(int metric, double a, double b) { return metric == KORVANE_METRIC_L2 ? a < b : a > b; }

struct Result {
  std::vector<std::uint64_t> ids;
  std::vector<float> scores;
};

class DimensionTable : public testing::TestWithParam<Row> {};

TEST_P(DimensionTable, AddSearchFilterBatchSaveLoadCompact) {
  const Row row = GetParam();
  const std::size_t dim = row.dim;
  constexpr std::size_t n = 400, singles = 100, k = 10, nq = 12;
  constexpr std::size_t m = 96;
  // A few components make routing codes of a few independent signs: the
  // graph cannot tell most vectors apart, and finds the nearest by chance.
  // Their answers are still checked for everything but recall.
  const double min_recall = dim >= 64 ? 0.8 : 0.0;
  const std::vector<float> data = clustered(n, dim, 7 + static_cast<std::uint32_t>(dim));
  std::vector<float> queries = clustered(nq, dim, 1000 + static_cast<std::uint32_t>(dim));
  // Half the queries are stored vectors, slightly moved.
  for (std::size_t q = 0; q < nq / 2; ++q) {
    for (std::size_t j = 0; j < dim; ++j) {
      queries[q * dim + j] = data[(37 * q) * dim + j] + (j % 3 == 0 ? 0.01f : 0.0f);
    }
  }

  korvane_options o;
  korvane_options_init(&o);
  o.dimension = dim;
  o.rotation = row.rotation;
  o.metric = row.metric;
  o.centre = row.centre;
  o.store = row.store;
  o.seed = 3;
  o.ef_construction = 64;
  korvane_index* h = korvane_index_create_with_options(&o);
  ASSERT_NE(h, nullptr) << korvane_last_error();
  EXPECT_EQ(korvane_index_dim(h), dim);
  EXPECT_EQ(korvane_index_metric(h), row.metric);
  for (std::size_t i = 0; i < singles; ++i) ASSERT_EQ(korvane_index_add(h, i, &data[i * dim]), 0);
  std::vector<std::uint64_t> ids(n - singles);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = singles + i;
  ASSERT_EQ(korvane_index_add_batch(h, ids.data(), &data[singles * dim], ids.size(), 2), 0)
      << korvane_last_error();
  ASSERT_EQ(korvane_index_len(h), n);

  std::set<std::uint64_t> removed;
  auto search = [&](korvane_index* x) {
    std::vector<Result> out(nq);
    korvane_context* ctx = korvane_context_create(x, m);
    for (std::size_t q = 0; q < nq; ++q) {
      out[q].ids.resize(k);
      out[q].scores.resize(k);
      const std::size_t got =
          korvane_search(x, ctx, &queries[q * dim], k, out[q].ids.data(), out[q].scores.data());
      out[q].ids.resize(got);
      out[q].scores.resize(got);
    }
    korvane_context_destroy(ctx);
    return out;
  };
  // Best first, only live ids, and with the fp32 store each score the
  // exact one; returns the mean recall@k against brute force.
  auto check = [&](const std::vector<Result>& answers) {
    double recall = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      const float* qv = &queries[q * dim];
      std::vector<std::pair<double, std::uint64_t>> truth;
      for (std::size_t i = 0; i < n; ++i) {
        if (!removed.contains(i)) truth.push_back({exactScore(row.metric, qv, &data[i * dim], dim), i});
      }
      std::sort(truth.begin(), truth.end(), [&](const auto& a, const auto& b) {
        return better(row.metric, a.first, b.first);
      });
      const Result& r = answers[q];
      EXPECT_EQ(r.ids.size(), k);
      std::set<std::uint64_t> top;
      for (std::size_t i = 0; i < k && i < truth.size(); ++i) top.insert(truth[i].second);
      for (std::size_t i = 0; i < r.ids.size(); ++i) {
        EXPECT_FALSE(removed.contains(r.ids[i])) << r.ids[i];
        EXPECT_LT(r.ids[i], n);
        if (i > 0) {
          EXPECT_FALSE(better(row.metric, r.scores[i], r.scores[i - 1])) << "order at " << i;
        }
        if (row.store == KORVANE_STORE_FP32 && r.ids[i] < n) {
          const float* x = &data[r.ids[i] * dim];
          const double want = exactScore(row.metric, qv, x, dim);
          const double scale = std::sqrt(exactScore(KORVANE_METRIC_INNER_PRODUCT, qv, qv, dim) *
                                         exactScore(KORVANE_METRIC_INNER_PRODUCT, x, x, dim));
          EXPECT_NEAR(r.scores[i], want, 1e-4 * (1 + scale) * (row.metric == KORVANE_METRIC_L2 ? 4 : 1))
              << "id " << r.ids[i];
        }
        recall += top.contains(r.ids[i]) ? 1.0 / (k * nq) : 0.0;
      }
    }
    return recall;
  };

  const std::vector<Result> first = search(h);
  const double recall = check(first);
  EXPECT_GE(recall, min_recall) << "recall@10";

  // Filtered: exactly the allowed vectors, best first.
  std::vector<std::uint64_t> allowed;
  for (std::uint64_t id = 0; id < n; id += 3) allowed.push_back(id);
  korvane_context* ctx = korvane_context_create(h, m);
  korvane_filter* filter = korvane_filter_create(h, allowed.data(), allowed.size());
  ASSERT_NE(filter, nullptr);
  for (std::size_t q = 0; q < nq; ++q) {
    for (int strategy : {KORVANE_FILTER_SCAN, KORVANE_FILTER_GRAPH}) {
      std::uint64_t out_ids[k];
      float out_scores[k];
      const std::size_t got = korvane_search_filter(h, ctx, &queries[q * dim], filter, strategy, k,
                                                    out_ids, out_scores);
      EXPECT_EQ(got, k);
      for (std::size_t i = 0; i < got; ++i) {
        EXPECT_EQ(out_ids[i] % 3, 0u);
        if (i > 0) {
          EXPECT_FALSE(better(row.metric, out_scores[i], out_scores[i - 1]));
        }
      }
    }
  }
  korvane_filter_destroy(filter);
  korvane_context_destroy(ctx);

  // A batch answers as single searches do, bit for bit.
  std::vector<std::uint64_t> bids(nq * k);
  std::vector<float> bscores(nq * k);
  std::vector<std::size_t> counts(nq);
  ASSERT_EQ(korvane_search_batch(h, queries.data(), nq, k, m, 3, bids.data(), bscores.data(),
                                 counts.data()),
            0);
  for (std::size_t q = 0; q < nq; ++q) {
    ASSERT_EQ(counts[q], first[q].ids.size());
    for (std::size_t i = 0; i < counts[q]; ++i) {
      EXPECT_EQ(bids[q * k + i], first[q].ids[i]);
      EXPECT_EQ(bscores[q * k + i], first[q].scores[i]);
    }
  }

  // Saved and loaded: the same dimension, metric and answers.
  const testsupport::TempDir dir;
  const std::string path = dir.file("d.korvane");
  ASSERT_EQ(korvane_index_save(h, path.c_str()), 0) << korvane_last_error();
  korvane_index* loaded = korvane_index_load(path.c_str());
  ASSERT_NE(loaded, nullptr) << korvane_last_error();
  EXPECT_EQ(korvane_index_dim(loaded), dim);
  EXPECT_EQ(korvane_index_metric(loaded), row.metric);
  const std::vector<Result> again = search(loaded);
  for (std::size_t q = 0; q < nq; ++q) {
    EXPECT_EQ(again[q].ids, first[q].ids);
    EXPECT_EQ(again[q].scores, first[q].scores);
  }
  korvane_index_destroy(loaded);

  // Removed and compacted: still right, and still after a reload.
  for (std::uint64_t id = 0; id < n; id += 7) {
    ASSERT_EQ(korvane_index_remove(h, id), 0);
    removed.insert(id);
  }
  ASSERT_EQ(korvane_index_compact(h, 2), 0);
  EXPECT_GE(check(search(h)), min_recall * 0.9) << "recall@10 after compaction";
  ASSERT_EQ(korvane_index_save(h, path.c_str()), 0);
  loaded = korvane_index_load(path.c_str());
  ASSERT_NE(loaded, nullptr) << korvane_last_error();
  const std::vector<Result> compacted = search(h);
  const std::vector<Result> reloaded = search(loaded);
  for (std::size_t q = 0; q < nq; ++q) EXPECT_EQ(reloaded[q].ids, compacted[q].ids);
  korvane_index_destroy(loaded);
  korvane_index_destroy(h);
}

constexpr int S = KORVANE_ROTATION_STRUCTURED, D = KORVANE_ROTATION_DENSE;
constexpr int IP = KORVANE_METRIC_INNER_PRODUCT, COS = KORVANE_METRIC_COSINE,
              L2 = KORVANE_METRIC_L2;
constexpr int NONE = KORVANE_CENTRE_NONE, LEARN = KORVANE_CENTRE_LEARN;
constexpr int FP32 = KORVANE_STORE_FP32, SQ8 = KORVANE_STORE_SQ8;

INSTANTIATE_TEST_SUITE_P(
    Dimensions, DimensionTable,
    testing::Values(Row{1, S, L2, NONE, FP32}, Row{7, D, IP, NONE, FP32},
                    Row{64, S, COS, LEARN, FP32}, Row{100, D, L2, LEARN, FP32},
                    Row{384, S, IP, LEARN, SQ8}, Row{768, D, COS, NONE, SQ8},
                    Row{784, S, L2, LEARN, SQ8}, Row{1000, S, L2, NONE, FP32},
                    Row{3072, S, IP, LEARN, FP32}, Row{16384, S, COS, LEARN, SQ8}),
    [](const testing::TestParamInfo<Row>& info) {
      const Row& r = info.param;
      return "d" + std::to_string(r.dim) + "_" + metricName(r.metric) +
             (r.rotation == D ? "_dense" : "_structured") + (r.centre == LEARN ? "_centred" : "") +
             (r.store == FP32 ? "_fp32" : "_sq8");
    });

// Options that name no dimension an index can have are refused.
TEST(DimensionOptions, OutOfRangeIsRefusedAndTheDefaultIs3072) {
  korvane_options o;
  korvane_options_init(&o);
  EXPECT_EQ(o.dimension, korvane_dim());
  for (std::size_t dim : {std::size_t{0}, std::size_t{16385}, SIZE_MAX}) {
    o.dimension = dim;
    EXPECT_EQ(korvane_index_create_with_options(&o), nullptr) << dim;
    EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
  }
  // A caller whose struct ends before the field gets 3072.
  korvane_options_init(&o);
  o.dimension = 5;
  o.size = offsetof(korvane_options, dimension);
  korvane_index* h = korvane_index_create_with_options(&o);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(korvane_index_dim(h), 3072u);
  korvane_index_destroy(h);
  EXPECT_EQ(korvane_index_dim(nullptr), 0u);
}

}  // namespace
