/*
 * Tests for Index covering creation, insertion, removal and search. Insertions are checked against
 * a Snapshot of every count, the level RNG state and the layer-0 edge counts. Searches are checked
 * bit for bit against referenceSearch, a direct one-candidate-at-a-time definition, and recall is
 * checked against brute force. SearchTest builds one index per rerank store kind once per suite,
 * and those tests only read them. The last two tests inject allocation failures and require the
 * index and contexts to stay unchanged and usable after each one.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <limits>

#include <bit>
#include <cstring>
#include <memory>
#include <set>

#include "support/failing_allocator.h"
#include "support/test_data.h"
#include "support/index_parts.h"

namespace korvane {
namespace {

// Returns row i of a flat row-major buffer with c_dim floats per vector. There is no bounds check,
// so i must be below data.size() / c_dim.
std::span<const float> vec(const std::vector<float>& data, std::size_t i) {
  return {data.data() + i * c_dim, c_dim};
}

using testsupport::emptyIndex;

// Everything an insertion may change, for before/after comparisons.
struct Snapshot {
  // Snapshots are compared with the defaulted ==, so every field must match, including the RNG
  // words and each edge count.
  std::size_t payloads, live, nodes, layers, rerank_records, tombstones;
  std::uint64_t entry;
  // The level RNG state is copied, so an add that draws a level but stores nothing still changes
  // the snapshot.
  std::array<std::uint64_t, 4> rng;
  std::vector<std::uint32_t> edges;  // layer 0 edge counts
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const Index& x) {
  Snapshot s{x.payloadCount(), x.liveCount(), x.routing().nodeCount(), x.routing().layerCount(),
             x.rerankRecordCount(), x.tombstones().count(), x.routing().entryId(), x.routing().levelRng().s, {}};
  // An index with no layers yet gives an empty edge list rather than reading layer 0.
  if (x.routing().layerCount() > 0) {
    for (const NodeLinks& n : x.routing().layer(0).links) s.edges.push_back(n.count);
  }
  return s;
}

// Builds a fresh context of breadth m for each call, asks for up to k results, and trims the
// output to the count that search returns.
std::vector<SearchResult> searchOnce(const Index& index, std::size_t m, const float* q,
                                     std::size_t k) {
  auto ctx = SearchContext::init(index, m);
  EXPECT_TRUE(ctx.has_value());
  std::vector<SearchResult> out(k);
  out.resize(index.search(*ctx, q, out));
  return out;
}

// Compares ids and the bit patterns of the scores in order, so NaN matches only an identical NaN
// and +0 differs from -0.
bool sameResults(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id ||
        std::bit_cast<std::uint32_t>(a[i].score) != std::bit_cast<std::uint32_t>(b[i].score)) {
      return false;
    }
  }
  return true;
}

// The search written straight from its definition, one candidate at a time,
// with the scalar payload score: route, skip deleted, payload scores, a pool
// of min(4k, m) best payload scores rescored from the rerank store.
std::vector<SearchResult> referenceSearch(const Index& index, std::size_t m, const float* query,
                                          std::size_t k) {
  std::vector<float> rq(c_dim), dq(c_dim), lut(c_dim * 8);
  index.rotation().apply(query, rq.data());
  // An empty answer comes back before any routing when k is 0 or no vector is live.
  if (k == 0 || index.liveCount() == 0) return {};
  quantizeQuery(rq.data(), c_dim, dq.data());
  const LutConstants c = buildScoreLut(dq.data(), lut.data());
  TraversalScratch scratch;
  EXPECT_TRUE(scratch.ensureCapacity(index.routing().nodeCount(), m));
  // Routing uses the binary code of the rotated query and returns at most m candidates. Deleted
  // nodes are still among them and are skipped below.
  const auto cands = index.routing().route(BitVector::fromF32(rq.data()), m, scratch);
  std::vector<SearchResult> out(k);
  TopK top(out);
  // Without a rerank store, the payload scores are final and results carry external ids.
  if (!index.hasRerankStore()) {
    for (const Candidate& cand : cands) {
      if (index.isDeleted(cand.id)) continue;
      top.offer({index.payloads().id(cand.id),
                 scoreRecord(index.payloads().record(cand.id), c_dim, lut.data(), c.a, c.b)});
    }
  } else {
    // The pool keeps the best min(4k, m) payload scores under internal ids so that the rerank
    // store can be indexed. For example, k = 10 and m = 64 give 40, while k = 50 and m = 10 give
    // 10.
    std::vector<SearchResult> pool_items(std::min(4 * k, m));
    TopK pool(pool_items);
    for (const Candidate& cand : cands) {
      if (index.isDeleted(cand.id)) continue;
      pool.offer(
          {cand.id, scoreRecord(index.payloads().record(cand.id), c_dim, lut.data(), c.a, c.b)});
    }
    // The returned count can be smaller than the pool when fewer live candidates were offered.
    const std::size_t pooled = pool.sortDescending();
    for (std::size_t i = 0; i < pooled; ++i) {
      const std::uint64_t internal = pool_items[i].id;
      // Reranking scores the rotated query against each pooled record and maps the id to the
      // external one only here.
      top.offer({index.payloads().id(internal), index.rerankScore(internal, rq.data())});
    }
  }
  out.resize(top.sortDescending());
  return out;
}

TEST(IndexFrame, NewIndexAndRemoval) {
  // A new index starts empty, uses the sq8 store and has ef_construction 32. Removing an unknown
  // id reports false rather than an error, and an internal index past the end is not deleted.
  auto created = Index::init(0, 5);
  ASSERT_TRUE(created.has_value());
  Index& index = *created;
  EXPECT_EQ(index.liveCount(), 0u);
  EXPECT_EQ(index.payloadCount(), 0u);
  EXPECT_EQ(index.rerankStore(), RerankStore::sq8);
  EXPECT_FALSE(index.calibFrozen());
  EXPECT_EQ(index.routing().efConstruction(), 32u);
  EXPECT_EQ(index.remove(123), (std::expected<bool, Error>(false)));
  EXPECT_EQ(index.tombstones().count(), 0u);
  EXPECT_FALSE(index.isDeleted(1000));
}

TEST(Insertion, IdsDuplicatesAndReAdding) {
  Index index = emptyIndex(RerankStore::sq8);
  const auto data = testdata::clustered(5, 1, 0);
  // Ids 7, 8 and 9 get internal indexes 0, 1 and 2 in insertion order.
  for (std::uint64_t id : {7, 8, 9}) ASSERT_TRUE(index.add(id, vec(data, id - 7)));
  EXPECT_EQ(index.liveCount(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index.payloads().id(i), 7 + i);
    EXPECT_EQ(*index.internalOf(7 + i), i);
  }
  const Snapshot before = snapshot(index);
  // The duplicate must be refused before any level is drawn, which the snapshot, including the
  // RNG, verifies.
  EXPECT_EQ(index.add(7, vec(data, 3)), std::unexpected(Error::DuplicateId));
  EXPECT_EQ(snapshot(index), before) << "a duplicate draws no level and stores nothing";

  EXPECT_EQ(index.remove(8), (std::expected<bool, Error>(true)));
  // A second removal of the same id reports false and leaves one tombstone.
  EXPECT_EQ(index.remove(8), (std::expected<bool, Error>(false)));
  EXPECT_EQ(index.liveCount(), 2u);
  EXPECT_EQ(index.tombstones().count(), 1u);
  EXPECT_TRUE(index.isDeleted(1));
  // Re-adding a removed id appends internal index 3. Slot 1 keeps id 8 as a tombstone, so there
  // are 4 payloads but only 3 live vectors.
  ASSERT_TRUE(index.add(8, vec(data, 4)));
  EXPECT_EQ(*index.internalOf(8), 3u);
  EXPECT_EQ(index.liveCount(), 3u);
  EXPECT_EQ(index.payloadCount(), 4u);
  EXPECT_EQ(index.payloads().id(1), 8u);
  EXPECT_EQ(index.payloads().id(3), 8u);
  EXPECT_TRUE(index.routing().checkInvariants());
}

TEST(Insertion, RerankRecordsFollowTheStoreKind) {
  const auto data = testdata::clustered(2, 2, 0);
  std::vector<float> rotated(c_dim);
  for (RerankStore kind : {RerankStore::none, RerankStore::fp32, RerankStore::sq8}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Index index = emptyIndex(kind);
    ASSERT_TRUE(index.add(1, vec(data, 0)));
    ASSERT_TRUE(index.add(2, vec(data, 1)));
    EXPECT_EQ(index.rerankRecordCount(), kind == RerankStore::none ? 0u : 2u);
    EXPECT_EQ(index.hasRerankStore(), kind != RerankStore::none);
    // original(1) is read by internal index 1 (id 2, data row 1). The fp32 store must hold the
    // rotated vector byte for byte, c_dim floats of 4 bytes each.
    index.rotation().apply(data.data() + c_dim, rotated.data());
    if (kind == RerankStore::fp32) {
      EXPECT_EQ(std::memcmp(index.original(1), rotated.data(), c_dim * 4), 0);
    }
  }
}

// A small index of each store kind over clustered data, shared by the
// search tests.
class SearchTest : public ::testing::Test {
 protected:
  // 600 vectors, with ids 1000 + row, so r.id - 1000 recovers the data row in the tests.
  static constexpr std::size_t c_n = 600;
  static void SetUpTestSuite() {
    data = new std::vector<float>(testdata::clustered(c_n, 3, 0, 20));
    queries = new std::vector<float>(testdata::clustered(20, 3, 1, 20));
    for (RerankStore kind : {RerankStore::none, RerankStore::fp32, RerankStore::sq8}) {
      auto* index = new Index(emptyIndex(kind));
      for (std::size_t i = 0; i < c_n; ++i) ASSERT_TRUE(index->add(1000 + i, vec(*data, i)));
      // Each index sits in the slot given by its store kind's int value, which index() reads back.
      indexes[static_cast<int>(kind)] = index;
    }
  }
  static void TearDownTestSuite() {
    for (Index*& x : indexes) {
      delete x;
      x = nullptr;
    }
    delete data;
    delete queries;
  }
  static const float* query(std::size_t q) { return queries->data() + q * c_dim; }
  static Index& index(RerankStore kind) { return *indexes[static_cast<int>(kind)]; }

  static inline std::vector<float>* data = nullptr;
  static inline std::vector<float>* queries = nullptr;
  static inline Index* indexes[3] = {nullptr, nullptr, nullptr};
};

TEST_F(SearchTest, MatchesTheReferenceDefinitionBitForBit) {
  for (RerankStore kind : {RerankStore::none, RerankStore::fp32, RerankStore::sq8}) {
    for (auto [k, m] : {std::pair<std::size_t, std::size_t>{10, 64}, {20, 64}, {1, 1}, {50, 10},
                        {5, 700}, {256, 256}}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " k " << k << " m " << m);
      for (std::size_t q = 0; q < 5; ++q) {
        const auto got = searchOnce(index(kind), m, query(q), k);
        ASSERT_TRUE(sameResults(got, referenceSearch(index(kind), m, query(q), k)));
        // A search never returns more than min(k, m) results, and scores never increase.
        ASSERT_LE(got.size(), std::min(k, m));
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GE(got[i - 1].score, got[i].score);
      }
    }
  }
}

TEST_F(SearchTest, ScoresAreInnerProducts) {
  // fp32: a stored vector queried by itself scores its squared norm (1 for
  // unit vectors) up to f32 error, and comes first.
  const Index& fp32 = index(RerankStore::fp32);
  // Row 17 queried against itself must come first as id 1017, with score 1 for a unit vector.
  const auto self = searchOnce(fp32, 64, data->data() + 17 * c_dim, 10);
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0].id, 1017u);
  EXPECT_NEAR(self[0].score, 1.0f, 1e-5f);
  for (const SearchResult& r : self) {
    EXPECT_NEAR(r.score, testdata::exactDot(data->data() + 17 * c_dim,
                                            data->data() + (r.id - 1000) * c_dim), 1e-4);
  }
  // sq8: 8-bit approximations of the same products.
  for (const SearchResult& r : searchOnce(index(RerankStore::sq8), 64, query(0), 10)) {
    // The sq8 tolerance of 2e-2 is far looser than the fp32 tolerance of 1e-4 because sq8 scores
    // come from 8-bit codes.
    EXPECT_NEAR(r.score, testdata::exactDot(query(0), data->data() + (r.id - 1000) * c_dim), 2e-2);
  }
}

TEST_F(SearchTest, RecallAgainstBruteForce) {
  // Measured on this data (600 clustered unit vectors, ef_construction 64,
  // 20 queries from the same distribution): recall@10 at m = 64 is about
  // 0.97 with the sq8 store and 0.9 without a store; the floors leave a wide
  // margin and still catch a broken graph, score table or rerank step.
  for (auto [kind, floor] : {std::pair{RerankStore::sq8, 0.85}, {RerankStore::fp32, 0.85},
                             {RerankStore::none, 0.6}}) {
    std::size_t hits = 0, total = 0;
    for (std::size_t q = 0; q < 20; ++q) {
      const auto truth = testdata::bruteForce(*data, query(q), 10);
      const std::set<std::uint64_t> want(truth.begin(), truth.end());
      for (const SearchResult& r : searchOnce(index(kind), 64, query(q), 10)) {
        // Counts the results whose row (id - 1000) is among the 10 brute-force neighbours. Recall
        // is hits over 200 = 20 × 10.
        hits += want.count(r.id - 1000);
      }
      total += 10;
    }
    EXPECT_GE(double(hits) / double(total), floor) << "kind " << int(kind);
  }
}

TEST_F(SearchTest, EdgeCases) {
  Index& idx = index(RerankStore::sq8);
  // k = 0 gives nothing, and m = 10 caps the answer at 10 even though k is 50.
  EXPECT_TRUE(searchOnce(idx, 64, query(0), 0).empty());
  EXPECT_EQ(searchOnce(idx, 10, query(0), 50).size(), 10u);
  // With m at least the node count every vector is a candidate.
  EXPECT_EQ(searchOnce(idx, 2000, query(0), 256).size(), 256u);
}

TEST_F(SearchTest, BreadthBeyondTheNodeCountCostsNothingMore) {
  // A search never considers more candidates than the graph has nodes, so a
  // context holds min(m, nodes) of them: any larger m builds the same
  // context as m = node count and gives the same results.
  for (RerankStore kind : {RerankStore::none, RerankStore::sq8}) {
    const Index& idx = index(kind);
    // The reference context has m equal to the 600 nodes. Every wider m must report its own m but
    // hold only 600 candidates and the same bytes.
    auto exact = SearchContext::init(idx, c_n);
    ASSERT_TRUE(exact);
    for (std::size_t m : {c_n + 1, std::size_t{UINT32_MAX}, SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " m " << m);
      auto wide = SearchContext::init(idx, m);
      ASSERT_TRUE(wide);
      EXPECT_EQ(wide->m(), m);
      EXPECT_EQ(wide->candidateCapacity(), c_n);
      EXPECT_EQ(wide->memoryBytes(), exact->memoryBytes());
      for (std::size_t k : {10, 256}) {
        for (std::size_t q = 0; q < 3; ++q) {
          std::vector<SearchResult> out(k);
          out.resize(idx.search(*wide, query(q), out));
          // A search with the wide context must equal a fresh search at m = 600, and for k up to
          // 256 it fills all k slots.
          EXPECT_TRUE(sameResults(out, searchOnce(idx, c_n, query(q), k)));
          EXPECT_EQ(out.size(), k);
        }
      }
    }
  }
}

TEST_F(SearchTest, FilteredSearch) {
  for (RerankStore kind : {RerankStore::none, RerankStore::sq8}) {
    Index& idx = index(kind);
    auto ctx = SearchContext::init(idx, 16);
    ASSERT_TRUE(ctx);
    std::vector<SearchResult> out(10);
    // An empty allow list returns no results.
    EXPECT_EQ(idx.searchFiltered(*ctx, query(0), {}, out), 0u);
    // Ids 1 and 99999 lie outside 1000..1599 and are skipped, and 1005 is listed twice, which
    // leaves 4 scored entries.
    const std::vector<std::uint64_t> allowed = {1005, 1, 1005, 1300, 99999, 1599};
    const std::size_t n = idx.searchFiltered(*ctx, query(0), allowed, out);
    ASSERT_EQ(n, 4u) << "unknown ids skipped, the repeated one scored twice";
    std::multiset<std::uint64_t> got;
    for (std::size_t i = 0; i < n; ++i) got.insert(out[i].id);
    EXPECT_EQ(got, (std::multiset<std::uint64_t>{1005, 1005, 1300, 1599}));
    if (kind == RerankStore::sq8) {
      // With sq8, filtered results carry rerank scores of the context's rotated query.
      EXPECT_EQ(out[0].score, idx.rerankScore(*idx.internalOf(out[0].id), ctx->rotatedQuery()));
    }
  }
}

TEST(Search, RemovedVectorsAreNeverReturned) {
  Index index = emptyIndex(RerankStore::sq8);
  const auto data = testdata::clustered(200, 4, 0, 5);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(index.add(i, vec(data, i)));
  // Every even id is removed, so only odd ids may appear in any answer.
  for (std::size_t i = 0; i < 200; i += 2) ASSERT_EQ(index.remove(i), (std::expected<bool, Error>(true)));
  for (std::size_t q = 0; q < 10; ++q) {
    for (const SearchResult& r : searchOnce(index, 256, data.data() + q * c_dim, 50)) {
      EXPECT_EQ(r.id % 2, 1u);
    }
  }
  auto ctx = SearchContext::init(index, 16);
  std::vector<SearchResult> out(10);
  const std::vector<std::uint64_t> removed_ids = {0, 2, 4};
  // A filter listing only removed ids yields nothing.
  EXPECT_EQ(index.searchFiltered(*ctx, data.data(), removed_ids, out), 0u);
  for (std::size_t i = 1; i < 200; i += 2) ASSERT_TRUE(index.remove(i));
  EXPECT_EQ(index.liveCount(), 0u);
  EXPECT_TRUE(searchOnce(index, 64, data.data(), 10).empty());
  // Removing every vector leaves 0 live and empty answers, but all 200 graph nodes stay.
  EXPECT_EQ(index.routing().nodeCount(), 200u);
}

// A NaN score ranks below every number: no finite result is lost to one,
// and NaN-scored entries come only after every finite one.
TEST(Search, NanScoresRankBelowEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto data = testdata::clustered(2, 5, 0);
  const std::vector<float> all_nan(c_dim, nan);
  for (RerankStore store : {RerankStore::sq8, RerankStore::none}) {
    SCOPED_TRACE(static_cast<int>(store));
    Index index = emptyIndex(store);
    ASSERT_TRUE(index.add(1, vec(data, 0)));
    ASSERT_TRUE(index.add(2, vec(data, 1)));
    // All NaN: its payload scores NaN; its 8-bit copy is all zeros and
    // scores a finite 0.
    ASSERT_TRUE(index.add(3, all_nan));
    auto ctx = SearchContext::init(index, 16);
    ASSERT_TRUE(ctx);
    std::vector<SearchResult> out(10);
    // A finite score may not follow a NaN, nor exceed the score before it, while a NaN may follow
    // anything.
    const auto sorted = [](std::span<const SearchResult> r) {
      for (std::size_t i = 1; i < r.size(); ++i) {
        if (!std::isnan(r[i].score) && (std::isnan(r[i - 1].score) || r[i - 1].score < r[i].score)) {
          return false;
        }
      }
      return true;
    };

    // The query equals A: C is in the answer, with 0 (sq8) or last, NaN.
    std::size_t n = index.search(*ctx, data.data(), out);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0].id, 1u);
    EXPECT_TRUE(sorted(std::span(out).first(n)));
    // C must be among the three results. With sq8 it scores its zero 8-bit copy, and without a
    // store it is last with NaN.
    const auto c = std::find_if(out.begin(), out.begin() + 3, [](auto& r) { return r.id == 3; });
    ASSERT_NE(c, out.begin() + 3);
    if (store == RerankStore::sq8) {
      EXPECT_EQ(c->score, 0.0f);
    } else {
      EXPECT_EQ(c, out.begin() + 2);
      EXPECT_TRUE(std::isnan(c->score));
    }

    // Filtered, with C listed first.
    const std::uint64_t allowed[] = {3, 1, 2};
    // C is listed first in the filter yet still ranks by score, last without a store.
    n = index.searchFiltered(*ctx, data.data(), allowed, out);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0].id, 1u);
    EXPECT_TRUE(sorted(std::span(out).first(n)));
    if (store == RerankStore::none) {
      EXPECT_EQ(out[2].id, 3u);
    }

    // A NaN query scores everything NaN and still answers.
    n = index.search(*ctx, all_nan.data(), out);
    // A NaN query still returns all three vectors, each scored NaN.
    EXPECT_EQ(n, 3u);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(out[i].score));
    n = index.searchFiltered(*ctx, all_nan.data(), allowed, out);
    EXPECT_EQ(n, 3u);
  }
}

TEST(Search, ContextMadeBeforeTheIndexGrewStillMatchesAFreshOne) {
  Index index = emptyIndex(RerankStore::sq8);
  const auto data = testdata::clustered(300, 5, 0, 5);
  // Sized for one node; the wide one grows with the index to what a fresh
  // context for the node count holds.
  auto old_ctx = SearchContext::init(index, 32);
  auto wide_ctx = SearchContext::init(index, SIZE_MAX);
  ASSERT_TRUE(old_ctx);
  ASSERT_TRUE(wide_ctx);
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(index.add(i, vec(data, i)));
    if (i % 50 == 0 || i == 299) {
      std::vector<SearchResult> out(10);
      out.resize(index.search(*old_ctx, data.data() + 7 * c_dim, out));
      ASSERT_TRUE(sameResults(out, searchOnce(index, 32, data.data() + 7 * c_dim, 10))) << i;
      out.resize(10);
      out.resize(index.search(*wide_ctx, data.data() + 7 * c_dim, out));
      // The SIZE_MAX context must answer as a fresh context whose m is the current node count, i +
      // 1.
      ASSERT_TRUE(sameResults(out, searchOnce(index, i + 1, data.data() + 7 * c_dim, 10))) << i;
      // Beyond the candidates, only the visited set's rounding may differ.
      EXPECT_EQ(wide_ctx->candidateCapacity(), i + 1);
      // Candidate capacity matches exactly, while memory may exceed a fresh context's by at most
      // 64 bytes.
      EXPECT_LE(wide_ctx->memoryBytes(), SearchContext::init(index, i + 1)->memoryBytes() + 64) << i;
    }
  }
}

TEST(Search, AFailedGrowthOfAContextLeavesItUsable) {
  Index index = emptyIndex(RerankStore::sq8);
  const auto data = testdata::clustered(100, 9, 0, 4);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(index.add(i, vec(data, i)));
  const Index tiny = emptyIndex(RerankStore::sq8);
  const float* q = data.data() + 3 * c_dim;
  // Reference answer from a fresh context on the full index, compared after every injected
  // failure.
  const auto expected = searchOnce(index, SIZE_MAX, q, 10);
  long points = 0;
  // Fails the nth allocation of prepareContext for n = 1, 2, and so on. armed() turning false
  // means the failure fired. The first n past the last allocation leaves it armed, growth succeeds
  // and the loop ends.
  for (long n = 1;; ++n) {
    auto ctx = SearchContext::init(tiny, SIZE_MAX);  // sized for one node
    ASSERT_TRUE(ctx);
    failing_allocator::failNthAllocation(n);
    const Status grown = index.prepareContext(*ctx);
    const bool hit = !failing_allocator::armed();
    failing_allocator::disarm();
    if (!hit) {
      EXPECT_TRUE(grown);
      break;
    }
    ++points;
    EXPECT_EQ(grown, std::unexpected(Error::OutOfMemory)) << n;
    // After a failed growth, the candidate capacity must still be 1 with no partly grown buffers,
    // and the context must still answer as the reference does.
    EXPECT_EQ(ctx->candidateCapacity(), 1u) << "candidate buffers grown in part, failure " << n;
    std::vector<SearchResult> out(10);
    out.resize(index.search(*ctx, q, out));
    EXPECT_TRUE(sameResults(out, expected)) << "failure " << n;
  }
  // At least four distinct allocations in the growth path must have been failed.
  EXPECT_GE(points, 4);
}

TEST(Insertion, FailedAllocationLeavesNoTrace) {
  Index index = emptyIndex(RerankStore::sq8);
  const auto data = testdata::clustered(80, 6, 0, 3);
  // Grow the index through several sizes so that failures meet container
  // growth, new layers and full neighbour lists.
  long points = 0;
  for (std::size_t i = 0; i < 80; ++i) {
    const Snapshot before = snapshot(index);
    // sweep runs the add with each of its allocations failed in turn, calls the check for each
    // failure, and returns the number of failure points. The final unfailed add must succeed, so
    // live grows by one per row.
    points += failing_allocator::sweep(
        [&] { return index.add(i, vec(data, i)).has_value(); },
        [&](long n, bool added) {
          ASSERT_FALSE(added) << "failure " << n << " was reported as success";
          // A failed add must leave every count, the RNG state and all layer-0 edges exactly as
          // before.
          ASSERT_EQ(snapshot(index), before) << "failure " << n;
          ASSERT_TRUE(index.routing().checkInvariants());
        });
    ASSERT_EQ(index.liveCount(), i + 1);
  }
  // More than 80 failure points means the 80 adds had more than one failure point each on average.
  EXPECT_GT(points, 80);
  // Still usable and equal to an index built without failures.
  Index clean = emptyIndex(RerankStore::sq8);
  for (std::size_t i = 0; i < 80; ++i) ASSERT_TRUE(clean.add(i, vec(data, i)));
  // Equality with an index built without failures shows that failed attempts consumed no RNG draws
  // and left no edges behind.
  EXPECT_EQ(snapshot(index), snapshot(clean));
  EXPECT_TRUE(sameResults(searchOnce(index, 32, data.data(), 10), searchOnce(clean, 32, data.data(), 10)));
}

}  // namespace
}  // namespace korvane
