// Centred indexes: scores that stay the inner products of the vectors
// themselves, a search that equals its definition bit for bit, the recall
// of centred data on data that shares a direction, and the rules of where a
// centre comes from.
#include "codes/centre.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

#include "api/c_api.h"
#include "api/storage.h"
#include "index/index.h"
#include "support/index_digest.h"
#include "support/index_parts.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace korvane {
namespace {

using testsupport::emptyIndex;

constexpr std::size_t c_vectors = 1500;
constexpr std::size_t c_queries = 40;
constexpr float c_shared = 2.0f;  // mean pair cosine about 0.8

struct Data {
  std::vector<float> vectors =
      testdata::withSharedDirection(testdata::clustered(c_vectors, 71, 0, 30), c_shared, 71);
  std::vector<float> queries =
      testdata::withSharedDirection(testdata::clustered(c_queries, 71, 1, 30), c_shared, 71);
  std::vector<std::uint64_t> ids;
  Data() {
    for (std::size_t i = 0; i < c_vectors; ++i) ids.push_back(i);
  }
  const float* vec(std::size_t i) const { return vectors.data() + c_dim * i; }
  const float* query(std::size_t i) const { return queries.data() + c_dim * i; }
};

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// An index of `store` kind trained on the data and holding all of it.
Index centredIndex(const Data& d, RerankStore store, std::size_t threads = 2) {
  Index index = emptyIndex(store);
  EXPECT_TRUE(index.trainCentre(d.vectors.data(), c_vectors));
  EXPECT_TRUE(index.addBatch(d.ids, d.vectors.data(), threads));
  return index;
}

class CentreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data = new Data;
    for (RerankStore store : {RerankStore::none, RerankStore::fp32, RerankStore::sq8}) {
      indexes[static_cast<int>(store)] = new Index(centredIndex(*data, store));
    }
  }
  static void TearDownTestSuite() {
    for (Index*& x : indexes) {
      delete x;
      x = nullptr;
    }
    delete data;
  }
  static const Index& index(RerankStore store) { return *indexes[static_cast<int>(store)]; }

  static inline Data* data = nullptr;
  static inline Index* indexes[3] = {nullptr, nullptr, nullptr};
};

TEST(CentreMath, MeanSubtractionAndTerm) {
  std::vector<float> v(3 * c_dim);
  for (std::size_t j = 0; j < c_dim; ++j) {
    v[j] = 1.0f;
    v[c_dim + j] = 3.0f;
    v[2 * c_dim + j] = static_cast<float>(j);
  }
  v[2 * c_dim + 5] = std::numeric_limits<float>::infinity();
  std::vector<float> mean(c_dim, -1.0f);
  EXPECT_EQ(meanOfFinite(v.data(), 3, mean.data()), 2u) << "the damaged vector is left out";
  for (float m : mean) ASSERT_EQ(m, 2.0f);
  std::vector<float> nan_only(c_dim, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> kept(c_dim, 7.0f);
  EXPECT_EQ(meanOfFinite(nan_only.data(), 1, kept.data()), 0u);
  EXPECT_EQ(kept[0], 7.0f) << "no finite vector: the output is untouched";

  std::vector<float> centred(c_dim);
  subtractCentre(v.data() + c_dim, mean.data(), centred.data());
  for (float c : centred) ASSERT_EQ(c, 1.0f);
  EXPECT_EQ(centreTerm(mean.data(), centred.data()), 2.0f * c_dim);
  centred[9] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bits(centreTerm(mean.data(), centred.data())), 0x7FC00000u);
}

// Other dimensions, including ones whose sums run in several column blocks:
// a vector damaged in any column is left out of every column's mean.
TEST(CentreMath, EveryDimension) {
  for (std::size_t dim : {1u, 7u, 64u, 1024u, 1025u, 2100u, 16384u}) {
    SCOPED_TRACE(dim);
    std::vector<float> v(4 * dim);
    for (std::size_t j = 0; j < dim; ++j) {
      v[j] = 1.0f;
      v[dim + j] = 2.0f;
      v[2 * dim + j] = 100.0f;
      v[3 * dim + j] = 6.0f;
    }
    v[3 * dim - 1] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> mean(dim + 1, -1.0f);
    ASSERT_EQ(meanOfFinite(v.data(), 4, mean.data(), dim), 3u);
    for (std::size_t j = 0; j < dim; ++j) ASSERT_EQ(mean[j], 3.0f) << j;
    EXPECT_EQ(mean[dim], -1.0f) << "wrote past the centre";
    std::vector<float> centred(dim);
    subtractCentre(v.data() + dim, mean.data(), centred.data(), dim);
    for (float c : centred) ASSERT_EQ(c, -1.0f);
    EXPECT_EQ(centreTerm(mean.data(), centred.data(), dim), -3.0f * static_cast<float>(dim));
  }
}

// The returned scores are inner products of the vectors as given, not of
// the centred ones: exact with fp32, close with sq8 and the payloads. And
// filtered search, which scores every allowed vector, agrees.
TEST_F(CentreTest, ScoresAreInnerProductsOfTheVectors) {
  struct Row {
    RerankStore store;
    double tolerance;  // of |score − <q, x>|, the vectors being unit norm
  };
  for (const Row& row : {Row{RerankStore::fp32, 2e-5}, Row{RerankStore::sq8, 2e-2},
                         Row{RerankStore::none, 1.5e-1}}) {
    SCOPED_TRACE(static_cast<int>(row.store));
    const Index& x = index(row.store);
    ASSERT_TRUE(x.hasCentre());
    auto ctx = SearchContext::init(x, 64);
    ASSERT_TRUE(ctx);
    std::vector<std::uint64_t> allowed{3, 500, 999, 1499, 12};
    for (std::size_t q = 0; q < 8; ++q) {
      std::vector<SearchResult> out(10);
      out.resize(x.search(*ctx, data->query(q), out));
      ASSERT_EQ(out.size(), 10u);
      for (const SearchResult& r : out) {
        EXPECT_NEAR(r.score, testdata::exactDot(data->query(q), data->vec(r.id)), row.tolerance);
      }
      out.assign(allowed.size(), {});
      out.resize(x.searchFiltered(*ctx, data->query(q), allowed, out));
      ASSERT_EQ(out.size(), allowed.size());
      for (const SearchResult& r : out) {
        EXPECT_NEAR(r.score, testdata::exactDot(data->query(q), data->vec(r.id)), row.tolerance);
      }
    }
  }
}

// The centred search from its definition, one candidate at a time with the
// scalar payload score: q − μ rotated and routed, payload scores plus each
// vector's term, a pool of the best min(4k, m) rescored, (record score +
// vector term) + ⟨q, μ⟩.
std::vector<SearchResult> referenceSearch(const Index& index, std::size_t m, const float* query,
                                          std::size_t k) {
  const float* mu = index.centre().data();
  std::vector<float> centred(c_dim), rq(c_dim), dq(c_dim), lut(c_dim * 8);
  for (std::size_t j = 0; j < c_dim; ++j) centred[j] = query[j] - mu[j];
  index.rotation().apply(centred.data(), rq.data());
  const float query_term = dotScalar(query, mu, c_dim);
  quantizeQuery(rq.data(), c_dim, dq.data());
  const LutConstants c = buildScoreLut(dq.data(), lut.data());
  TraversalScratch scratch;
  EXPECT_TRUE(scratch.ensureCapacity(index.routing().nodeCount(), m));
  const auto cands = index.routing().route(BitVector::fromF32(rq.data()), m, scratch);
  const auto& terms = index.centreTerms();
  std::vector<SearchResult> out(k);
  TopK top(out);
  if (!index.hasRerankStore()) {
    for (const Candidate& cand : cands) {
      if (index.isDeleted(cand.id)) continue;
      const float estimate =
          scoreRecord(index.payloads().record(cand.id), c_dim, lut.data(), c.a, c.b);
      top.offer({index.payloads().id(cand.id), (estimate + terms[cand.id]) + query_term});
    }
  } else {
    std::vector<SearchResult> pool_items(std::min(4 * k, m));
    TopK pool(pool_items);
    for (const Candidate& cand : cands) {
      if (index.isDeleted(cand.id)) continue;
      pool.offer({cand.id,
                  scoreRecord(index.payloads().record(cand.id), c_dim, lut.data(), c.a, c.b) +
                      terms[cand.id]});
    }
    const std::size_t pooled = pool.sortDescending();
    for (std::size_t i = 0; i < pooled; ++i) {
      const std::uint64_t internal = pool_items[i].id;
      top.offer({index.payloads().id(internal),
                 (index.rerankScore(internal, rq.data()) + terms[internal]) + query_term});
    }
  }
  out.resize(top.sortDescending());
  return out;
}

// Single searches, batch searches on 1 and 3 threads and the reference give
// the same ids and the same score bits.
TEST_F(CentreTest, SearchEqualsItsDefinitionBitForBit) {
  constexpr std::size_t k = 10, m = 48;
  for (RerankStore store : {RerankStore::none, RerankStore::fp32, RerankStore::sq8}) {
    SCOPED_TRACE(static_cast<int>(store));
    const Index& x = index(store);
    auto ctx = SearchContext::init(x, m);
    ASSERT_TRUE(ctx);
    std::vector<SearchResult> batch1(c_queries * k), batch3(c_queries * k);
    std::vector<std::size_t> counts1(c_queries), counts3(c_queries);
    ASSERT_TRUE(x.searchBatch(data->queries.data(), k, batch1, counts1, m, 1));
    ASSERT_TRUE(x.searchBatch(data->queries.data(), k, batch3, counts3, m, 3));
    for (std::size_t q = 0; q < c_queries; ++q) {
      SCOPED_TRACE(q);
      const auto want = referenceSearch(x, m, data->query(q), k);
      std::vector<SearchResult> got(k);
      got.resize(x.search(*ctx, data->query(q), got));
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(counts1[q], want.size());
      ASSERT_EQ(counts3[q], want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(bits(got[i].score), bits(want[i].score));
        EXPECT_EQ(batch1[k * q + i].id, want[i].id);
        EXPECT_EQ(bits(batch1[k * q + i].score), bits(want[i].score));
        EXPECT_EQ(batch3[k * q + i].id, want[i].id);
        EXPECT_EQ(bits(batch3[k * q + i].score), bits(want[i].score));
      }
    }
  }
}

double recallAt10(const Index& x, const std::vector<float>& vectors, const Data& d,
                  std::size_t m) {
  auto ctx = SearchContext::init(x, m);
  EXPECT_TRUE(ctx);
  std::size_t hits = 0;
  for (std::size_t q = 0; q < c_queries; ++q) {
    const auto truth = testdata::bruteForce(vectors, d.query(q), 10);
    std::vector<SearchResult> out(10);
    out.resize(x.search(*ctx, d.query(q), out));
    for (const SearchResult& r : out) {
      hits += std::find(truth.begin(), truth.end(), r.id) != truth.end() ? 1 : 0;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(10 * c_queries);
}

// On data whose vectors share a direction, the plain index loses recall
// that no breadth wins back; the centred one has the recall a plain index
// has on the same data with its mean taken away (vectors and queries moved
// by it: a data set of its own, with its own exact top 10).
TEST_F(CentreTest, RecallOfCentredData) {
  std::vector<float> mean(c_dim);
  ASSERT_EQ(meanOfFinite(data->vectors.data(), c_vectors, mean.data()), c_vectors);
  Data moved = *data;
  for (std::size_t i = 0; i < c_vectors; ++i) {
    for (std::size_t j = 0; j < c_dim; ++j) moved.vectors[c_dim * i + j] -= mean[j];
  }
  for (std::size_t q = 0; q < c_queries; ++q) {
    for (std::size_t j = 0; j < c_dim; ++j) moved.queries[c_dim * q + j] -= mean[j];
  }
  Index plain = emptyIndex(RerankStore::sq8);
  ASSERT_TRUE(plain.addBatch(data->ids, data->vectors.data(), 2));
  Index outside = emptyIndex(RerankStore::sq8);
  ASSERT_TRUE(outside.addBatch(moved.ids, moved.vectors.data(), 2));
  for (std::size_t m : {32, 64, 128}) {
    SCOPED_TRACE(m);
    const double centred = recallAt10(index(RerankStore::sq8), data->vectors, *data, m);
    const double reference = recallAt10(outside, moved.vectors, moved, m);
    const double uncentred = recallAt10(plain, data->vectors, *data, m);
    EXPECT_GE(centred, reference - 0.02);
    EXPECT_GT(centred, uncentred);
    std::printf("m %3zu: recall@10 centred %.3f, centred outside %.3f, plain %.3f\n", m,
                centred, reference, uncentred);
  }
}

// Where a centre comes from: given, trained or learnt from a first batch
// that is large enough; and when none may be set.
TEST_F(CentreTest, WhereTheCentreComesFrom) {
  const Data& d = *data;
  std::vector<float> mean_of_sample(c_dim);
  ASSERT_EQ(meanOfFinite(d.vectors.data(), c_centre_sample, mean_of_sample.data()),
            c_centre_sample);
  struct Row {
    const char* what;
    bool learns;
    std::size_t first_adds;   // single adds before the batch
    std::size_t batch;        // first batch size after them
    bool centred;             // whether the index ends with a centre
  };
  const Row rows[] = {
      {"a first batch of the sample size learns", true, 0, c_centre_sample, true},
      {"a smaller first batch does not", true, 0, c_centre_sample - 1, false},
      {"a single add first rules it out for good", true, 1, c_centre_sample, false},
      {"an index that does not learn never does", false, 0, c_centre_sample, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Index x = emptyIndex(RerankStore::sq8, 32);
    x.setLearnsCentre(row.learns);
    EXPECT_EQ(x.learnsCentre(), row.learns);
    for (std::size_t i = 0; i < row.first_adds; ++i) {
      ASSERT_TRUE(x.add(100000 + i, {d.vec(i), c_dim}));
    }
    ASSERT_TRUE(x.addBatch(std::span(d.ids).first(row.batch), d.vectors.data(), 2));
    EXPECT_FALSE(x.learnsCentre());
    EXPECT_EQ(x.hasCentre(), row.centred);
    if (row.centred) {
      ASSERT_EQ(row.batch, c_centre_sample);
      EXPECT_EQ(std::memcmp(x.centre().data(), mean_of_sample.data(), c_dim * sizeof(float)), 0);
      EXPECT_EQ(x.centreTerms().size(), x.payloadCount());
    }
  }

  Index x = emptyIndex(RerankStore::sq8, 32);
  std::vector<float> centre(d.vec(0), d.vec(0) + c_dim);
  EXPECT_EQ(x.setCentre(std::span(centre).first(10)), std::unexpected(Error::DimensionMismatch));
  centre[17] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(x.setCentre(centre), std::unexpected(Error::InvalidArgument));
  std::vector<float> nans(2 * c_dim, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(x.trainCentre(nans.data(), 2), std::unexpected(Error::InvalidArgument));
  EXPECT_EQ(x.trainCentre(nans.data(), 0), std::unexpected(Error::InvalidArgument));
  EXPECT_FALSE(x.hasCentre()) << "failed calls set nothing";
  x.setLearnsCentre(true);
  // A batch refused for a duplicate id learns nothing either.
  std::vector<std::uint64_t> dup(c_centre_sample, 5);
  EXPECT_EQ(x.addBatch(dup, d.vectors.data(), 1), std::unexpected(Error::DuplicateId));
  EXPECT_FALSE(x.hasCentre());
  ASSERT_TRUE(x.add(1, {d.vec(1), c_dim}));
  ASSERT_TRUE(x.remove(1));
  EXPECT_EQ(x.trainCentre(d.vectors.data(), 10), std::unexpected(Error::InvalidArgument))
      << "a removed vector's codes still describe it without a centre";
}

// One centred index whatever the thread count, and the same records as
// single additions; the digest covers the centre and the centre terms.
TEST_F(CentreTest, SameIndexForEveryThreadCount) {
  constexpr std::size_t n = 300;
  auto build = [&](std::size_t threads) {
    Index x = emptyIndex(RerankStore::sq8, 32);
    EXPECT_TRUE(x.trainCentre(data->vectors.data(), c_vectors));
    if (threads == 0) {
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(x.add(i, {data->vec(i), c_dim}));
    } else {
      EXPECT_TRUE(x.addBatch(std::span(data->ids).first(n), data->vectors.data(), threads));
    }
    return x;
  };
  const Index one = build(1);
  const Index three = build(3);
  const Index singles = build(0);
  EXPECT_EQ(testdigest::digest(one), testdigest::digest(three));
  ASSERT_EQ(one.centreTerms().size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(bits(one.centreTerms()[i]), bits(singles.centreTerms()[i]));
    ASSERT_EQ(std::memcmp(one.payloads().record(i), singles.payloads().record(i),
                          one.payloads().recordBytes()),
              0);
  }
  // Compaction moves each kept vector's term with its payload.
  Index compacted = build(1);
  for (std::uint64_t id = 0; id < 10; ++id) ASSERT_TRUE(compacted.remove(id));
  ASSERT_TRUE(compacted.compact(2));
  ASSERT_EQ(compacted.centreTerms().size(), n - 10);
  for (std::size_t i = 0; i < n - 10; ++i) {
    ASSERT_EQ(bits(compacted.centreTerms()[i]), bits(one.centreTerms()[i + 10]));
  }
}

// Searches on several threads at once, each with its own context, read the
// centre and the terms beside each other and get what one thread gets.
TEST_F(CentreTest, ConcurrentSearchesAgreeWithOneThread) {
  const Index& x = index(RerankStore::sq8);
  constexpr std::size_t k = 10, m = 32;
  std::vector<std::vector<SearchResult>> want(c_queries);
  {
    auto ctx = SearchContext::init(x, m);
    ASSERT_TRUE(ctx);
    for (std::size_t q = 0; q < c_queries; ++q) {
      want[q].resize(k);
      want[q].resize(x.search(*ctx, data->query(q), want[q]));
    }
  }
  std::vector<int> agree(3, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = SearchContext::init(x, m);
      if (!ctx) return;
      for (std::size_t q = t; q < c_queries; q += 3) {
        std::vector<SearchResult> got(k);
        got.resize(x.search(*ctx, data->query(q), got));
        bool same = got.size() == want[q].size();
        for (std::size_t i = 0; same && i < got.size(); ++i) {
          same = got[i].id == want[q][i].id && bits(got[i].score) == bits(want[q][i].score);
        }
        agree[t] += same ? 1 : 0;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(agree[0] + agree[1] + agree[2], static_cast<int>(c_queries));
}

// The two exported functions refuse what they cannot use, say why, and
// change nothing.
TEST_F(CentreTest, TrainAndCentreAtTheCInterface) {
  korvane_index empty{emptyIndex(RerankStore::sq8, 32), {}};
  korvane_index holding{emptyIndex(RerankStore::sq8, 32), {}};
  ASSERT_EQ(korvane_index_add(&holding, 1, data->vec(0)), 0);
  std::vector<float> nans(3 * c_dim, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> out(c_dim, 5.0f);
  struct Case {
    const char* call;
    std::function<int()> call_it;
    int code;
    const char* message;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"NULL handle", [&] { return korvane_index_train(nullptr, data->vec(0), 1); }, -1,
       "korvane_index_train: a required argument is NULL"},
      {"NULL samples", [&] { return korvane_index_train(&empty, nullptr, 1); }, -1,
       "korvane_index_train: a required argument is NULL"},
      {"no samples", [&] { return korvane_index_train(&empty, data->vec(0), 0); }, -1,
       "korvane_index_train: none of the 0 samples is finite"},
      {"only damaged samples", [&] { return korvane_index_train(&empty, nans.data(), 3); }, -1,
       "korvane_index_train: none of the 3 samples is finite"},
      {"an index with vectors", [&] { return korvane_index_train(&holding, data->vec(0), 4); },
       -1, "korvane_index_train: the index already holds vectors.*"},
      {"centre of NULL", [&] { return korvane_index_centre(nullptr, out.data()); }, -1,
       "korvane_index_centre: a required argument is NULL"},
      {"centre into NULL", [&] { return korvane_index_centre(&empty, nullptr); }, -1,
       "korvane_index_centre: a required argument is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.call_it(), c.code);
    EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
    EXPECT_THAT(korvane_last_error(), testing::MatchesRegex(c.message));
  }
  EXPECT_FALSE(empty.index.hasCentre());
  EXPECT_FALSE(holding.index.hasCentre());
  EXPECT_EQ(korvane_index_centre(&empty, out.data()), 0);
  EXPECT_EQ(out[0], 5.0f) << "nothing written without a centre";
  ASSERT_EQ(korvane_index_train(&empty, data->vectors.data(), 10), 0);
  std::vector<float> mean(c_dim);
  ASSERT_EQ(meanOfFinite(data->vectors.data(), 10, mean.data()), 10u);
  EXPECT_EQ(korvane_index_centre(&empty, out.data()), 1);
  EXPECT_EQ(out, mean);
}

// Every answer of a centred index is the same after a save and a load, bit
// for bit: plain, filtered (scan and walk) and batch searches, with removed
// vectors in the file. After a compaction the loaded index keeps each kept
// vector's own term: the exact scan over the allowed vectors, which does not
// depend on the graph, answers as before.
TEST_F(CentreTest, AnswersSurviveAFileAndACompaction) {
  constexpr std::size_t n = 400, k = 10, m = 40, queries = 12;
  Index x = emptyIndex(RerankStore::sq8, 32);
  ASSERT_TRUE(x.trainCentre(data->vectors.data(), c_vectors));
  ASSERT_TRUE(x.addBatch(std::span(data->ids).first(n), data->vectors.data(), 2));
  for (std::uint64_t id = 0; id < n; id += 7) ASSERT_TRUE(x.remove(id));
  testsupport::TempDir dir;
  const std::string path = dir.file("centred.korvane");
  ASSERT_TRUE(save(x, path.c_str()));
  auto loaded = load(path.c_str());
  ASSERT_TRUE(loaded.has_value());
  const Index& y = loaded->index;
  ASSERT_EQ(y.centreOrigin(), CentreOrigin::learned);

  std::vector<std::uint64_t> allowed;
  for (std::uint64_t id = 0; id < n; id += 3) allowed.push_back(id);
  auto filter = AllowFilter::fromIds(x, allowed);
  auto filter_y = AllowFilter::fromIds(y, allowed);
  ASSERT_TRUE(filter && filter_y);
  // One row of answers per query and kind of search.
  using Answers = std::vector<std::vector<SearchResult>>;
  const auto answers = [&](const Index& z, const AllowFilter& f) {
    Answers out;
    auto ctx = SearchContext::init(z, m);
    EXPECT_TRUE(ctx);
    for (std::size_t q = 0; q < queries; ++q) {
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<SearchResult> r(k);
        r.resize(kind == 0   ? z.search(*ctx, data->query(q), r)
                 : kind == 1 ? z.searchAllowed(*ctx, data->query(q), f, FilterStrategy::scan, r)
                             : z.searchAllowed(*ctx, data->query(q), f, FilterStrategy::graph, r));
        out.push_back(std::move(r));
      }
    }
    std::vector<SearchResult> batch(queries * k);
    std::vector<std::size_t> counts(queries);
    EXPECT_TRUE(z.searchBatch(data->queries.data(), k, batch, counts, m, 2));
    for (std::size_t q = 0; q < queries; ++q) {
      out.emplace_back(batch.begin() + std::ptrdiff_t(q * k),
                       batch.begin() + std::ptrdiff_t(q * k + counts[q]));
    }
    return out;
  };
  const auto same = [](const Answers& a, const Answers& b, std::size_t stride, std::size_t at) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = at; i < a.size(); i += stride) {
      SCOPED_TRACE(i);
      ASSERT_EQ(a[i].size(), b[i].size());
      ASSERT_FALSE(a[i].empty());
      for (std::size_t j = 0; j < a[i].size(); ++j) {
        EXPECT_EQ(a[i][j].id, b[i][j].id);
        EXPECT_EQ(bits(a[i][j].score), bits(b[i][j].score));
      }
    }
  };
  const Answers before = answers(x, *filter);
  same(before, answers(y, *filter_y), 1, 0);

  Index z = std::move(loaded->index);
  ASSERT_TRUE(z.compact(2));
  ASSERT_TRUE(save(z, path.c_str()));
  auto compacted = load(path.c_str());
  ASSERT_TRUE(compacted.has_value());
  auto filter_z = AllowFilter::fromIds(compacted->index, allowed);
  ASSERT_TRUE(filter_z);
  const Answers after = answers(compacted->index, *filter_z);
  // The scans: every third row of the first 3 * queries.
  same(Answers(before.begin(), before.begin() + 3 * queries),
       Answers(after.begin(), after.begin() + 3 * queries), 3, 1);
}

}  // namespace
}  // namespace korvane
