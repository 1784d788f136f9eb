// The cosine metric: an index that scales every vector and query to unit
// length answers bit for bit as an inner-product index given the scaled
// vectors, finds the cosine neighbours of data of any length, refuses what
// it cannot scale, and keeps its metric in its files and at the C
// interface.
#include "codes/normalise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "api/c_api.h"
#include "api/storage.h"
#include "index/index.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace korvane {
namespace {

constexpr std::size_t c_vectors = 900;
constexpr std::size_t c_queries = 24;
constexpr std::size_t c_k = 10;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Clustered vectors (sharing a direction) each scaled by its own factor
// in [0.05, 20): their cosine neighbours are not their inner-product ones.
std::vector<float> scaled(std::vector<float> v, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> exponent(-3.0f, 3.0f);
  for (std::size_t i = 0; i < v.size() / c_dim; ++i) {
    const float f = std::exp(exponent(rng));
    for (std::size_t j = 0; j < c_dim; ++j) v[c_dim * i + j] *= f;
  }
  return v;
}

std::vector<float> unitRows(const std::vector<float>& v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size() / c_dim; ++i) {
    EXPECT_TRUE(normalise(&v[c_dim * i], &out[c_dim * i]));
  }
  return out;
}

struct Data {
  std::vector<float> vectors =
      scaled(testdata::withSharedDirection(testdata::clustered(c_vectors, 91, 0, 20), 1.0f, 91), 5);
  std::vector<float> queries =
      scaled(testdata::withSharedDirection(testdata::clustered(c_queries, 91, 1, 20), 1.0f, 91), 6);
  std::vector<float> unit_vectors = unitRows(vectors);
  std::vector<float> unit_queries = unitRows(queries);
  std::vector<std::uint64_t> ids;
  Data() {
    for (std::size_t i = 0; i < c_vectors; ++i) ids.push_back(1000 + i);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

Index newIndex(Metric metric, RerankStore store) {
  return std::move(*Index::init(48, 7, store, RotationKind::structured, metric));
}

// Every kind of search, as (id, score bits) rows: single, filtered scan,
// filtered walk, batch.
std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> answers(
    const Index& index, const std::vector<float>& queries, const std::vector<std::uint64_t>& allowed) {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> rows;
  auto ctx = SearchContext::init(index, 40);
  auto filter = AllowFilter::fromIds(index, allowed);
  EXPECT_TRUE(ctx && filter);
  const auto keep = [&](std::span<const SearchResult> r) {
    rows.emplace_back();
    for (const SearchResult& x : r) rows.back().push_back({x.id, bits(x.score)});
  };
  for (std::size_t q = 0; q < c_queries; ++q) {
    const float* query = &queries[c_dim * q];
    std::vector<SearchResult> r(c_k);
    keep(std::span(r).first(index.search(*ctx, query, r)));
    keep(std::span(r).first(index.searchAllowed(*ctx, query, *filter, FilterStrategy::scan, r)));
    keep(std::span(r).first(index.searchAllowed(*ctx, query, *filter, FilterStrategy::graph, r)));
  }
  std::vector<SearchResult> batch(c_queries * c_k);
  std::vector<std::size_t> counts(c_queries);
  EXPECT_TRUE(index.searchBatch(queries.data(), c_k, batch, counts, 40, 3));
  for (std::size_t q = 0; q < c_queries; ++q) keep(std::span(batch).subspan(c_k * q, counts[q]));
  return rows;
}

// A cosine index over the vectors as they are is an inner-product index
// over the vectors at unit length: the same codes, the same centre, the
// same results and score bits, whatever the store and with or without a
// centre (trained on the data, or learnt from the first batch).
TEST(CosineMetric, EqualsInnerProductOnUnitVectorsBitForBit) {
  const Data& d = data();
  std::vector<std::uint64_t> allowed;
  for (std::size_t i = 0; i < c_vectors; i += 4) allowed.push_back(d.ids[i]);
  enum class Centre { none, trained, learnt };
  struct Row {
    const char* name;
    RerankStore store;
    Centre centre;
  };
  const Row rows[] = {
      {"sq8, no centre", RerankStore::sq8, Centre::none},
      {"fp32, trained centre", RerankStore::fp32, Centre::trained},
      {"no store, learnt centre", RerankStore::none, Centre::learnt},
      {"sq8, learnt centre", RerankStore::sq8, Centre::learnt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Index cosine = newIndex(Metric::cosine, row.store);
    Index inner = newIndex(Metric::inner_product, row.store);
    if (row.centre == Centre::trained) {
      ASSERT_TRUE(cosine.trainCentre(d.vectors.data(), 300));
      ASSERT_TRUE(inner.trainCentre(d.unit_vectors.data(), 300));
    }
    cosine.setLearnsCentre(row.centre == Centre::learnt);
    inner.setLearnsCentre(row.centre == Centre::learnt);
    ASSERT_TRUE(cosine.addBatch(d.ids, d.vectors.data(), 2));
    ASSERT_TRUE(inner.addBatch(d.ids, d.unit_vectors.data(), 3));
    ASSERT_EQ(cosine.hasCentre(), row.centre != Centre::none);
    ASSERT_TRUE(std::ranges::equal(cosine.centre(), inner.centre()));
    for (std::size_t i = 0; i < c_vectors; ++i) {
      ASSERT_EQ(std::memcmp(cosine.payloads().record(i), inner.payloads().record(i),
                            3 * c_dim / 8),
                0)
          << i;
    }
    EXPECT_EQ(answers(cosine, d.queries, allowed), answers(inner, d.unit_queries, allowed));
  }
}

// On vectors of very different lengths the cosine index finds the cosine
// neighbours (the inner product would rank the long vectors first), and
// its scores are the cosines.
TEST(CosineMetric, RecallAgainstBruteForceCosine) {
  const Data& d = data();
  Index index = newIndex(Metric::cosine, RerankStore::fp32);
  index.setLearnsCentre(true);
  ASSERT_TRUE(index.addBatch(d.ids, d.vectors.data(), 2));
  auto ctx = SearchContext::init(index, 64);
  ASSERT_TRUE(ctx);
  std::size_t hits = 0, inner_hits = 0;
  for (std::size_t q = 0; q < c_queries; ++q) {
    const auto truth = testdata::bruteForce(d.unit_vectors, &d.unit_queries[c_dim * q], c_k);
    const auto by_inner = testdata::bruteForce(d.vectors, &d.queries[c_dim * q], c_k);
    std::vector<SearchResult> r(c_k);
    r.resize(index.search(*ctx, &d.queries[c_dim * q], r));
    for (const SearchResult& x : r) {
      const std::uint64_t pos = x.id - 1000;
      hits += std::ranges::count(truth, pos);
      inner_hits += std::ranges::count(by_inner, pos);
      EXPECT_NEAR(x.score,
                  testdata::exactDot(&d.unit_queries[c_dim * q], &d.unit_vectors[c_dim * pos]),
                  2e-5);
      EXPECT_LE(x.score, 1.0f + 1e-5f);
    }
  }
  const double recall = double(hits) / double(c_queries * c_k);
  EXPECT_GE(recall, 0.9);
  EXPECT_LT(double(inner_hits) / double(c_queries * c_k), recall - 0.2)
      << "the data must tell the two metrics apart";
}

// A vector of norm 0 has no direction: refused, alone or anywhere in a
// batch, with nothing inserted; the C interface names its id. A query of
// norm 0 is answered, every cosine with it about 0. The inner product
// takes zero vectors as before.
TEST(CosineMetric, ZeroVectors) {
  const Data& d = data();
  std::vector<float> batch(d.vectors.begin(), d.vectors.begin() + 10 * c_dim);
  std::fill_n(batch.begin() + 6 * c_dim, c_dim, 0.0f);
  std::vector<std::uint64_t> ids(d.ids.begin(), d.ids.begin() + 10);
  const std::vector<float> zero(c_dim, 0.0f);

  korvane_index cosine{newIndex(Metric::cosine, RerankStore::sq8), {}};
  EXPECT_EQ(cosine.index.firstZeroVector(batch.data(), 10), 6u);
  EXPECT_EQ(cosine.index.add(5, zero), std::unexpected(Error::InvalidArgument));
  EXPECT_EQ(korvane_index_add(&cosine, 77, zero.data()), -1);
  EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
  EXPECT_THAT(korvane_last_error(), testing::HasSubstr("id 77 has norm 0"));
  EXPECT_EQ(korvane_index_add_batch(&cosine, ids.data(), batch.data(), 10, 2), -1);
  EXPECT_THAT(korvane_last_error(), testing::HasSubstr("id 1006 (position 6 of the batch) has norm 0"));
  EXPECT_EQ(cosine.index.addBatch(ids, batch.data(), 2), std::unexpected(Error::InvalidArgument));
  EXPECT_EQ(cosine.index.payloadCount(), 0u) << "nothing inserted";

  ASSERT_TRUE(cosine.index.addBatch(d.ids, d.vectors.data(), 2));
  auto ctx = SearchContext::init(cosine.index, 32);
  ASSERT_TRUE(ctx);
  std::vector<SearchResult> r(c_k);
  r.resize(cosine.index.search(*ctx, zero.data(), r));
  ASSERT_EQ(r.size(), c_k);
  for (const SearchResult& x : r) EXPECT_NEAR(x.score, 0.0f, 0.02f);

  Index inner = newIndex(Metric::inner_product, RerankStore::sq8);
  EXPECT_EQ(inner.firstZeroVector(batch.data(), 10), 10u);
  EXPECT_TRUE(inner.addBatch(ids, batch.data(), 2));
}

// The metric is kept by a file (in the tagged layout, whatever the
// rotation) and reported at the C interface; L2 is reserved and refused.
TEST(CosineMetric, FileAndCInterface) {
  const Data& d = data();
  testsupport::TempDir dir;
  const std::string path = dir.file("cosine.korvane");
  korvane_options o;
  korvane_options_init(&o);
  EXPECT_EQ(o.metric, KORVANE_METRIC_INNER_PRODUCT);
  o.metric = KORVANE_METRIC_COSINE;
  o.rotation = KORVANE_ROTATION_DENSE;
  o.centre = KORVANE_CENTRE_NONE;
  korvane_index* h = korvane_index_create_with_options(&o);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(korvane_index_metric(h), KORVANE_METRIC_COSINE);
  ASSERT_EQ(korvane_index_add_batch(h, d.ids.data(), d.vectors.data(), 300, 2), 0);
  ASSERT_EQ(korvane_index_save(h, path.c_str()), 0);
  const auto file = testsupport::readFileBytes(path);
  ASSERT_GT(file.size(), 64u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TQX6");
  EXPECT_EQ(file[24 + 33], 1) << "the metric byte";
  korvane_index* back = korvane_index_load(path.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(korvane_index_metric(back), KORVANE_METRIC_COSINE);
  for (std::size_t q = 0; q < 4; ++q) {
    std::vector<std::uint64_t> a(c_k), b(c_k);
    std::vector<float> sa(c_k), sb(c_k);
    korvane_context* ca = korvane_context_create(h, 32);
    korvane_context* cb = korvane_context_create(back, 32);
    const std::size_t na = korvane_search(h, ca, &d.queries[c_dim * q], c_k, a.data(), sa.data());
    EXPECT_EQ(korvane_search(back, cb, &d.queries[c_dim * q], c_k, b.data(), sb.data()), na);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sa, sb);
    korvane_context_destroy(ca);
    korvane_context_destroy(cb);
  }
  korvane_index_destroy(back);
  korvane_index_destroy(h);

  struct Case {
    const char* name;
    int metric;
    std::size_t size;  // 0: the whole struct
    int made;          // -1: refused, else the metric made
    const char* message;
  };
  const Case cases[] = {
      {"inner product", KORVANE_METRIC_INNER_PRODUCT, 0, KORVANE_METRIC_INNER_PRODUCT, ""},
      {"Euclidean", KORVANE_METRIC_L2, 0, KORVANE_METRIC_L2, ""},
      {"a value not listed", 9, 0, -1, "unknown metric 9"},
      {"a caller that knows no metric", KORVANE_METRIC_COSINE, offsetof(korvane_options, metric),
       KORVANE_METRIC_INNER_PRODUCT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvane_options_init(&o);
    o.metric = c.metric;
    if (c.size != 0) o.size = c.size;
    korvane_index* made = korvane_index_create_with_options(&o);
    ASSERT_EQ(made == nullptr, c.made < 0);
    if (made == nullptr) {
      EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
      EXPECT_THAT(korvane_last_error(), testing::HasSubstr(c.message));
      continue;
    }
    EXPECT_EQ(korvane_index_metric(made), c.made);
    korvane_index_destroy(made);
  }
  EXPECT_EQ(korvane_index_metric(nullptr), -1);
}

}  // namespace
}  // namespace korvane
