// Filtered search through filters: one table of allow-lists run through
// every entry point (the index, the C functions, single and batched, set and
// predicate filters, both strategies and the automatic choice), checked
// against brute force over the allowed vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/c_api.h"
#include "index/index.h"
#include "support/index_parts.h"
#include "support/test_data.h"

namespace korvane {
namespace {

// Each suite index holds 1200 vectors with user ids 1000 to 2199; isRemoved drops 133 of them
// (positions 4, 13, … 1198), leaving 1067 live.
constexpr std::size_t c_n = 1200;
constexpr std::size_t c_clusters = 12;
constexpr std::size_t c_queries = 12;
// Ids below 1000 and from 2200 up name no vector, which the "unknown ids" row relies on.
constexpr std::uint64_t c_first_id = 1000;
constexpr std::size_t c_k = 10;
// The search breadth given to both the core context and the C context; it is well above c_k and
// above the size of the small allow-lists.
constexpr std::size_t c_m = 64;

// The rule takes a position, not a user id: position 4 (user id 1004) is removed, position 13
// (1013) too. Index setup and allowedPositions must use this same rule, or the brute force would
// allow vectors the index no longer holds.
bool isRemoved(std::size_t i) { return i % 9 == 4; }

// A named allow-list as a caller would pass it, so ids may repeat, be unknown or name removed
// vectors.
struct Row {
  const char* name;
  std::vector<std::uint64_t> ids;
};

// Two indexes over the same clustered vectors, one with the sq8 store and
// one without a store, each with every ninth vector removed.
class FilterTest : public ::testing::Test {
 protected:
  // Runs once for every FilterTest test. labels must exist before the first clustered call fills
  // it, because rows() reads it to build the cluster row.
  static void SetUpTestSuite() {
    labels = new std::vector<std::size_t>();
    data = new std::vector<float>(testdata::clustered(c_n, 17, 0, c_clusters, labels));
    queries = new std::vector<float>(testdata::clustered(c_queries, 17, 1, c_clusters));
    std::vector<std::uint64_t> ids(c_n);
    for (std::size_t i = 0; i < c_n; ++i) ids[i] = c_first_id + i;
    // The loop order makes handles[0] the sq8 index and handles[1] the one without a store; the
    // other tests pick indexes by these positions.
    for (RerankStore store : {RerankStore::sq8, RerankStore::none}) {
      Index index = testsupport::emptyIndex(store);
      ASSERT_TRUE(index.addBatch(ids, data->data(), 2));
      for (std::size_t i = 0; i < c_n; ++i) {
        if (isRemoved(i)) {
          // The brute force and reference scan index data by position, so they rely on internal id
          // i still holding user id c_first_id + i after these removals; no compaction follows.
          ASSERT_TRUE(index.remove(ids[i]));
        }
      }
      // The fixture owns these handles and deletes them in TearDownTestSuite.
      handles.push_back(new korvane_index{std::move(index), {}});
    }
  }
  // Handles go first, then the shared vectors that every test reads.
  static void TearDownTestSuite() {
    for (korvane_index* h : handles) delete h;
    handles.clear();
    delete data;
    delete queries;
    delete labels;
  }

  // Queries are stored row after row, c_dim floats each, so query 2 starts at offset 2 * c_dim.
  static const float* query(std::size_t q) { return queries->data() + q * c_dim; }

  // The table of allow-lists, with every kind of entry a caller may give.
  static std::vector<Row> rows() {
    std::vector<Row> table;
    // Allows nothing, so every entry point must return zero results.
    table.push_back({"empty", {}});
    table.push_back({"one id", {c_first_id + 5}});
    // 5 and 999 fall below the first id, 2200 is one past the last and the maximum id is far out
    // of range; allowedPositions keeps none of them.
    table.push_back({"unknown ids", {5, 999, c_first_id + c_n, ~std::uint64_t{0}}});
    std::vector<std::uint64_t> removed, all, every_other, cluster;
    for (std::size_t i = 0; i < c_n; ++i) {
      // Each of the 133 removed ids, none of them live, so this row also allows nothing.
      if (isRemoved(i)) removed.push_back(c_first_id + i);
      all.push_back(c_first_id + i);
      if (i % 2 == 0) every_other.push_back(c_first_id + i);
      // Cluster 3 from the labels recorded at setup, a group of nearby vectors.
      if ((*labels)[i] == 3) cluster.push_back(c_first_id + i);
    }
    table.push_back({"removed ids", removed});
    // Positions 7 and 300 are both live (7 % 9 = 7, 300 % 9 = 3), so the filter must count 2
    // members despite five entries.
    table.push_back({"repeated ids",
                     {c_first_id + 7, c_first_id + 7, c_first_id + 300, c_first_id + 7,
                      c_first_id + 300}});
    table.push_back({"all ids", all});
    table.push_back({"every other id", every_other});
    table.push_back({"one whole cluster", cluster});
    // 3 is unknown, 1004 is removed and 1011 (live, since 11 % 9 = 2) is listed twice; the five
    // cluster ids are added after it.
    std::vector<std::uint64_t> mixed = {3, c_first_id + 4, c_first_id + 11, c_first_id + 11};
    // Taking five ids assumes cluster 3 has at least five members.
    mixed.insert(mixed.end(), cluster.begin(), cluster.begin() + 5);
    table.push_back({"mixed", mixed});
    return table;
  }

  // The live positions a list allows, ascending.
  static std::vector<std::size_t> allowedPositions(const std::vector<std::uint64_t>& ids) {
    // The set drops duplicates and gives ascending order; for {3, 1004, 1011, 1011} it ends as
    // {11}.
    std::set<std::size_t> s;
    for (std::uint64_t id : ids) {
      // The range test comes first, so id - c_first_id never wraps for small ids such as 5.
      if (id >= c_first_id && id < c_first_id + c_n && !isRemoved(id - c_first_id)) {
        s.insert(id - c_first_id);
      }
    }
    return {s.begin(), s.end()};
  }

  // The exact top k among the allowed vectors, by exact inner product.
  static std::vector<std::uint64_t> truth(const std::vector<std::size_t>& allowed,
                                          const float* q) {
    // Scores use exactDot in double, independent of the index's quantized scoring, so this is the
    // recall yardstick.
    std::vector<std::pair<double, std::uint64_t>> scored;
    for (std::size_t i : allowed) {
      scored.push_back({testdata::exactDot(q, data->data() + i * c_dim), c_first_id + i});
    }
    // k is capped at the allowed count, so an empty list gives an empty truth and partial_sort
    // runs on zero elements.
    const std::size_t k = std::min(c_k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(k), scored.end(),
                      [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < k; ++r) ids.push_back(scored[r].second);
    return ids;
  }

  // The scan as its definition reads: every allowed vector scored by the
  // index's own scoring, offered in ascending internal id.
  static std::vector<SearchResult> referenceScan(const Index& index, SearchContext& ctx,
                                                 const std::vector<std::size_t>& allowed,
                                                 const float* q) {
    // Follows the index's query path: rotate into the context's buffer, quantize, then build the
    // lookup table whose constants a and b scoreRecord needs.
    index.rotation().apply(q, ctx.rotatedQuery());
    std::vector<float> decoded(c_dim), lut(c_dim * 8);
    quantizeQuery(ctx.rotatedQuery(), c_dim, decoded.data());
    const LutConstants c = buildScoreLut(decoded.data(), lut.data());
    // TopK keeps the best c_k offers inside out; sortDescending returns how many it holds, which
    // trims out.
    std::vector<SearchResult> out(c_k);
    TopK top(out);
    for (std::size_t i : allowed) {
      // With a rerank store the score comes from rerankScore on the rotated query; without one it
      // comes from the payload record through the table. The scan strategy must match this bit for
      // bit.
      const float score = index.hasRerankStore()
                              ? index.rerankScore(i, ctx.rotatedQuery())
                              : scoreRecord(index.payloads().record(i), c_dim, lut.data(), c.a, c.b);
      top.offer({c_first_id + i, score});
    }
    out.resize(top.sortDescending());
    return out;
  }

  // Shared across tests through static pointers set in SetUpTestSuite; they stay null outside a
  // running suite.
  static inline std::vector<float>* data = nullptr;
  static inline std::vector<float>* queries = nullptr;
  static inline std::vector<std::size_t>* labels = nullptr;
  static inline std::vector<korvane_index*> handles;
};

// Scores are compared as bit patterns, so 0.0 and -0.0 differ and a NaN matches only an identical
// NaN. This is stricter than ==, because the entry points must give identical rows.
bool sameResults(std::span<const SearchResult> a, std::span<const SearchResult> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id ||
        std::bit_cast<std::uint32_t>(a[i].score) != std::bit_cast<std::uint32_t>(b[i].score)) {
      return false;
    }
  }
  return true;
}

// The predicate form of a list: membership in a sorted copy.
int inSortedList(std::uint64_t id, void* user) {
  // user must point to an ascending vector, because binary_search needs sorted input; callers sort
  // a copy first or pass a list built in ascending order.
  const auto* ids = static_cast<const std::vector<std::uint64_t>*>(user);
  return std::binary_search(ids->begin(), ids->end(), id) ? 1 : 0;
}

// For each store and row, this checks the core index with set and predicate filters, the single C
// call and the batched C call, under all three strategies.
TEST_F(FilterTest, EveryEntryPointAgainstBruteForce) {
  for (korvane_index* h : handles) {
    const Index& index = h->index;
    SCOPED_TRACE(testing::Message() << "store " << int(index.rerankStore()));
    // The core context and the C context cctx both use breadth c_m, so the core and C searches can
    // be compared row for row.
    auto ctx = SearchContext::init(index, c_m);
    ASSERT_TRUE(ctx);
    korvane_context* cctx = korvane_context_create(h, c_m);
    ASSERT_NE(cctx, nullptr);
    for (const Row& row : rows()) {
      SCOPED_TRACE(row.name);
      const std::vector<std::size_t> allowed = allowedPositions(row.ids);
      const std::set<std::uint64_t> allowed_ids = [&] {
        std::set<std::uint64_t> s;
        for (std::size_t i : allowed) s.insert(c_first_id + i);
        return s;
      }();
      // memberCount must equal the distinct live allowed count, e.g. 2 for "repeated ids" and 0
      // for "removed ids".
      auto set_filter = AllowFilter::fromIds(index, row.ids);
      ASSERT_TRUE(set_filter);
      EXPECT_EQ(set_filter->memberCount(), allowed.size());
      std::vector<std::uint64_t> sorted = row.ids;
      std::sort(sorted.begin(), sorted.end());
      // The predicate keeps a pointer to sorted, which lives until the end of this row's
      // iteration.
      const AllowFilter predicate = AllowFilter::fromPredicate(index, inSortedList, &sorted);
      // For the empty row, data() may be null with size 0, which RefusesBadCalls shows is
      // accepted.
      korvane_filter* cfilter = korvane_filter_create(h, row.ids.data(), row.ids.size());
      ASSERT_NE(cfilter, nullptr);
      // E.g. "repeated ids" expects 2, "all ids" 10 and "empty" 0.
      const std::size_t expected_count = std::min(c_k, allowed.size());

      // Batched through the C interface, on 0, 1 and 3 threads: every row
      // must equal the single search of its query.
      std::vector<std::uint64_t> batch_ids[3][3];
      // Both arrays are indexed by strategy and by thread-count slot; the later checks index by
      // int(how), so this relies on the three strategies converting to 0, 1 and 2.
      std::vector<float> batch_scores[3][3];
      std::vector<std::size_t> batch_counts[3][3];
      const std::size_t thread_counts[3] = {0, 1, 3};
      for (int s = 0; s < 3; ++s) {
        for (int t = 0; t < 3; ++t) {
          batch_ids[s][t].assign(c_queries * c_k, 0);
          batch_scores[s][t].assign(c_queries * c_k, 0);
          // 99 can never be a real count here (at most 10), so any count the batch failed to write
          // shows up as a mismatch.
          batch_counts[s][t].assign(c_queries, 99);
          ASSERT_EQ(korvane_search_filter_batch(h, queries->data(), c_queries, cfilter, s, c_k, c_m,
                                                thread_counts[t], batch_ids[s][t].data(),
                                                batch_scores[s][t].data(),
                                                batch_counts[s][t].data()),
                    0);
        }
      }

      // Recall is tallied for the graph strategy only, summed over all queries of the row.
      std::size_t hits = 0, wanted = 0;
      for (std::size_t q = 0; q < c_queries; ++q) {
        SCOPED_TRACE(q);
        const std::vector<std::uint64_t> want = truth(allowed, query(q));
        // The shared core context is reused for the reference scan, so it must not be in use by
        // another search at this point.
        const std::vector<SearchResult> reference = referenceScan(index, *ctx, allowed, query(q));
        for (FilterStrategy how :
             {FilterStrategy::scan, FilterStrategy::graph, FilterStrategy::automatic}) {
          SCOPED_TRACE(testing::Message() << "strategy " << int(how));
          std::vector<SearchResult> by_set(c_k), by_predicate(c_k);
          // searchAllowed returns the number of results written; resizing drops the unused slots.
          by_set.resize(index.searchAllowed(*ctx, query(q), *set_filter, how, by_set));
          by_predicate.resize(index.searchAllowed(*ctx, query(q), predicate, how, by_predicate));
          EXPECT_TRUE(sameResults(by_set, by_predicate))
              << "a predicate that allows the same vectors finds the same results";
          // The walk finds every allowed vector when there are fewer than
          // m of them: it goes on through the whole graph looking for more.
          ASSERT_EQ(by_set.size(), expected_count);
          std::set<std::uint64_t> seen;
          // Each result must be allowed and appear only once, and the scores must not increase.
          for (std::size_t i = 0; i < by_set.size(); ++i) {
            EXPECT_TRUE(allowed_ids.contains(by_set[i].id)) << by_set[i].id;
            EXPECT_TRUE(seen.insert(by_set[i].id).second) << "returned twice: " << by_set[i].id;
            if (i > 0) {
              EXPECT_GE(by_set[i - 1].score, by_set[i].score);
            }
          }
          // Only the scan is held to the reference bit for bit; automatic may pick either
          // strategy, so it gets only the general checks.
          if (how == FilterStrategy::scan) {
            EXPECT_TRUE(sameResults(by_set, reference));
          }
          if (how == FilterStrategy::graph) {
            for (const SearchResult& r : by_set) {
              // want holds distinct ids, so each result adds 0 or 1 hit.
              hits += std::count(want.begin(), want.end(), r.id);
            }
            wanted += want.size();
          }

          // The C interface, single and batched, gives the same rows.
          std::uint64_t ids[c_k];
          float scores[c_k];
          // The strategy crosses the C boundary as int(how), the same value that indexes the batch
          // arrays.
          const std::size_t n =
              korvane_search_filter(h, cctx, query(q), cfilter, int(how), c_k, ids, scores);
          ASSERT_EQ(n, by_set.size());
          // Batches run on 0, 1 and 3 threads must all give the single search's count, so
          // threading never changes a row.
          for (int t = 0; t < 3; ++t) {
            ASSERT_EQ(batch_counts[int(how)][t][q], n) << "threads " << thread_counts[t];
          }
          for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(ids[i], by_set[i].id);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[i]),
                      std::bit_cast<std::uint32_t>(by_set[i].score));
            for (int t = 0; t < 3; ++t) {
              // Batch output is row-major with c_k slots per query: query 3, rank 2 sits at index
              // 32.
              EXPECT_EQ(batch_ids[int(how)][t][q * c_k + i], ids[i]);
              EXPECT_EQ(std::bit_cast<std::uint32_t>(batch_scores[int(how)][t][q * c_k + i]),
                        std::bit_cast<std::uint32_t>(scores[i]));
            }
          }
        }
      }
      // Measured on this data: the walk at m = 64 finds 0.98 to 1.0 of the
      // exact top 10 among the allowed vectors with the sq8 store, 0.85 to
      // 1.0 with payload scores only.
      if (wanted > 0) {
        // The wanted > 0 guard skips rows whose allowed set is empty, where the ratio would divide
        // by zero.
        const double floor = index.hasRerankStore() ? 0.9 : 0.7;
        EXPECT_GE(double(hits) / double(wanted), floor);
      }
      // Each row's C filter is released before the next row; the C context lives for the whole
      // store.
      korvane_filter_destroy(cfilter);
    }
    korvane_context_destroy(cctx);
  }
}

TEST_F(FilterTest, TheChoiceFollowsTheAllowedCount) {
  // handles[0] is the sq8 index.
  const Index& index = handles[0]->index;
  std::vector<std::uint64_t> all;
  for (std::size_t i = 0; i < c_n; ++i) all.push_back(c_first_id + i);
  // A few vectors are scanned, all of them walked; the answer depends on
  // the count and the breadth only, and a predicate's estimate agrees.
  struct Case {
    std::size_t count;
    std::size_t m;
    FilterStrategy expected;
  };
  // Listed ids are prefixes of all ids, removed ones included. 50 ids hold 44 live vectors
  // (positions 4, 13, 22, 31, 40 and 49 are removed) and still scan. The full list holds 1067 live
  // vectors and walks at both breadths.
  for (const Case& c : {Case{0, 64, FilterStrategy::scan}, Case{1, 64, FilterStrategy::scan},
                        Case{50, 64, FilterStrategy::scan}, Case{c_n, 64, FilterStrategy::graph},
                        Case{c_n, 8, FilterStrategy::graph}}) {
    SCOPED_TRACE(testing::Message() << c.count << " at m " << c.m);
    // A prefix of the ascending list, so inSortedList can search it without sorting.
    std::vector<std::uint64_t> ids(all.begin(), all.begin() + std::ptrdiff_t(c.count));
    auto filter = AllowFilter::fromIds(index, ids);
    ASSERT_TRUE(filter);
    EXPECT_EQ(index.chooseStrategy(*filter, c.m), c.expected);
    const AllowFilter predicate = AllowFilter::fromPredicate(index, inSortedList, &ids);
    EXPECT_EQ(index.chooseStrategy(predicate, c.m), c.expected);
    korvane_filter* cfilter = korvane_filter_create(handles[0], ids.data(), ids.size());
    // The C choice returns the strategy as an int, compared through the same conversion.
    EXPECT_EQ(korvane_filter_choice(handles[0], cfilter, c.m), int(c.expected));
    korvane_filter_destroy(cfilter);
  }
}

// A set filter names the vectors as they were when it was made.
TEST(Filter, FollowsRemovalsButNotLaterAdditions) {
  // User ids 0 to 49 take data rows 0 to 49; rows 50 to 59 remain for later additions.
  Index index = testsupport::emptyIndex();
  const auto data = testdata::clustered(60, 5, 0, 3);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.add(i, {data.data() + i * c_dim, c_dim}));
  // 55 is absent when the filter is made, so the set filter never counts it even after it is
  // added.
  const std::vector<std::uint64_t> ids = {1, 2, 3, 55};
  auto filter = AllowFilter::fromIds(index, ids);
  ASSERT_TRUE(filter);
  // The removal and additions come after the filter is made. The query is vector 0 and k is 10,
  // but only 1 and 3 remain allowed and live.
  ASSERT_TRUE(index.remove(2));
  ASSERT_TRUE(index.add(55, {data.data() + 55 * c_dim, c_dim}));
  ASSERT_TRUE(index.add(60, {data.data() + 56 * c_dim, c_dim}));
  auto ctx = SearchContext::init(index, 16);
  ASSERT_TRUE(ctx);
  for (FilterStrategy how : {FilterStrategy::scan, FilterStrategy::graph}) {
    std::vector<SearchResult> out(10);
    out.resize(index.searchAllowed(*ctx, data.data(), *filter, how, out));
    std::set<std::uint64_t> got;
    for (const SearchResult& r : out) got.insert(r.id);
    EXPECT_EQ(got, (std::set<std::uint64_t>{1, 3})) << "strategy " << int(how);
  }
}

// A set filter names internal ids, which a compaction renumbers: from then
// on it is refused (single and batched, through the index and the C
// interface), never answered for the vectors that now hold its ids. A
// predicate filter asks by user id and serves on; so does a set filter made
// after the compaction, and one that met only additions, removals or a
// compaction that dropped nothing.
TEST(Filter, SetFiltersAreRefusedAfterACompactionRenumbers) {
  const auto data = testdata::clustered(60, 5, 0, 3);
  const std::vector<std::uint64_t> listed = {1, 2, 3, 40, 55};
  enum Change { nothing, add55, remove02, compactOnly, remove02Compact, remove02CompactAdd55 };
  struct Case {
    const char* name;
    Change change;
    bool filter_made_after;  // made after the change rather than before
    bool set_refused;
    std::set<std::uint64_t> set_finds;
    std::set<std::uint64_t> predicate_finds;
  };
  // Only ids 0 to 49 are added first, so 55 appears only through an addition. The predicate,
  // asking by user id, finds it then, while the set filter does not.
  const Case cases[] = {
      {"no change", nothing, false, false, {1, 2, 3, 40}, {1, 2, 3, 40}},
      {"an addition", add55, false, false, {1, 2, 3, 40}, {1, 2, 3, 40, 55}},
      {"removals", remove02, false, false, {1, 3, 40}, {1, 3, 40}},
      {"a compaction that drops nothing", compactOnly, false, false, {1, 2, 3, 40},
       {1, 2, 3, 40}},
      {"removals and a compaction", remove02Compact, false, true, {}, {1, 3, 40}},
      {"removals, a compaction, an addition", remove02CompactAdd55, false, true, {},
       {1, 3, 40, 55}},
      {"filter made after the compaction", remove02Compact, true, false, {1, 3, 40},
       {1, 3, 40}},
  };
  auto apply = [&](Index& index, Change change) {
    auto add = [&](std::uint64_t id) {
      // id also picks the data row, so it must be below 60.
      ASSERT_TRUE(index.add(id, {data.data() + id * c_dim, c_dim}));
    };
    // User ids 0 and 2 are removed; 2 is listed, so it leaves both filters' results.
    if (change == remove02 || change == remove02Compact || change == remove02CompactAdd55) {
      // Removing vectors 0 and 2 moves every later one down: internal id 1
      // then holds user id 3, internal id 3 user id 4.
      ASSERT_TRUE(index.remove(0));
      ASSERT_TRUE(index.remove(2));
    }
    if (change == compactOnly || change == remove02Compact || change == remove02CompactAdd55) {
      ASSERT_TRUE(index.compact(2));
    }
    if (change == add55 || change == remove02CompactAdd55) add(55);
  };
  std::vector<std::uint64_t> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvane_index* h = testsupport::createdIndex();
    Index& index = h->index;
    for (std::uint64_t id = 0; id < 50; ++id) {
      ASSERT_TRUE(index.add(id, {data.data() + id * c_dim, c_dim}));
    }
    // Exactly one of this call and the one after the filters are made runs, so the change falls
    // either before or after the filters are made.
    if (c.filter_made_after) apply(index, c.change);
    auto set_filter = AllowFilter::fromIds(index, listed);
    ASSERT_TRUE(set_filter);
    const AllowFilter predicate = AllowFilter::fromPredicate(index, inSortedList, &sorted);
    korvane_filter* c_set = korvane_filter_create(h, listed.data(), listed.size());
    korvane_filter* c_predicate = korvane_filter_create_predicate(h, inSortedList, &sorted);
    ASSERT_NE(c_set, nullptr);
    ASSERT_NE(c_predicate, nullptr);
    if (!c.filter_made_after) apply(index, c.change);
    // Both contexts are created after the change, so they see the index as it stands now.
    korvane_context* cctx = korvane_context_create(h, 16);
    ASSERT_NE(cctx, nullptr);
    auto ctx = SearchContext::init(index, 16);
    ASSERT_TRUE(ctx);

    struct Kind {
      const char* name;
      const AllowFilter* filter;
      korvane_filter* c_filter;
      bool refused;
      const std::set<std::uint64_t>* finds;
    };
    // The set filter's refusal comes from the case; the predicate is never refused.
    for (const Kind& kind : {Kind{"set", &*set_filter, c_set, c.set_refused, &c.set_finds},
                             Kind{"predicate", &predicate, c_predicate, false,
                                  &c.predicate_finds}}) {
      SCOPED_TRACE(kind.name);
      EXPECT_EQ(index.serves(*kind.filter), !kind.refused);
      // A negative choice code is how the C interface reports a refused filter.
      EXPECT_EQ(korvane_filter_choice(h, kind.c_filter, 16) < 0, kind.refused);
      for (FilterStrategy how : {FilterStrategy::scan, FilterStrategy::graph,
                                 FilterStrategy::automatic}) {
        SCOPED_TRACE(testing::Message() << "strategy " << int(how));
        // Two queries: vectors 1 and 40 themselves.
        const std::size_t c_rows = 2;
        std::vector<float> queries(c_rows * c_dim);
        std::copy_n(data.data() + 1 * c_dim, c_dim, queries.data());
        std::copy_n(data.data() + 40 * c_dim, c_dim, queries.data() + c_dim);
        // Sentinel 7s let a refused call be checked for writing nothing.
        std::vector<std::uint64_t> ids(c_rows * c_k, 7);
        std::vector<float> scores(c_rows * c_k, 7.0f);
        std::vector<std::size_t> counts(c_rows, 7);

        std::vector<SearchResult> core(c_k);
        // The single searches use only the first query, vector 1.
        const std::size_t core_found =
            index.searchAllowed(*ctx, queries.data(), *kind.filter, how, core);
        std::vector<SearchResult> core_batch(c_rows * c_k);
        const Status core_status = index.searchAllowedBatch(
            queries.data(), c_k, core_batch, counts, *kind.filter, how, 16, 2);
        const std::size_t single = korvane_search_filter(h, cctx, queries.data(), kind.c_filter,
                                                         int(how), c_k, ids.data(),
                                                         scores.data());
        // The error code and message are read at once, before the batch call below overwrites
        // them.
        const int single_code = korvane_last_error_code();
        const std::string single_message = korvane_last_error();
        if (kind.refused) {
          EXPECT_EQ(core_found, 0u);
          ASSERT_FALSE(core_status);
          EXPECT_EQ(core_status.error(), Error::InvalidArgument);
          EXPECT_EQ(single, 0u);
          EXPECT_EQ(single_code, KORVANE_ERROR_INVALID_ARGUMENT);
          EXPECT_NE(single_message.find("made before the index was compacted; make it again"),
                    std::string::npos)
              << single_message;
          EXPECT_EQ(korvane_search_filter_batch(h, queries.data(), c_rows, kind.c_filter,
                                                int(how), c_k, 16, 2, ids.data(), scores.data(),
                                                counts.data()),
                    -1);
          EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
          EXPECT_NE(std::string(korvane_last_error()).find("korvane_search_filter_batch"),
                    std::string::npos);
          // counts was also handed to searchAllowedBatch, so this also checks that the refused
          // core batch left it untouched.
          EXPECT_EQ(ids, std::vector<std::uint64_t>(c_rows * c_k, 7)) << "nothing written";
          EXPECT_EQ(counts, std::vector<std::size_t>(c_rows, 7)) << "nothing written";
          continue;
        }
        ASSERT_TRUE(core_status);
        // Fewer allowed vectors than the breadth: every strategy finds them
        // all, and the C calls agree with the index.
        std::set<std::uint64_t> found(ids.begin(), ids.begin() + std::ptrdiff_t(single));
        EXPECT_EQ(found, *kind.finds);
        EXPECT_EQ(core_found, single);
        // Core and C results are compared rank by rank, up to the shorter length.
        for (std::size_t i = 0; i < std::min(core_found, single); ++i) {
          EXPECT_EQ(core[i].id, ids[i]);
        }
        // The C batch reuses ids and counts. Each of its rows must hold the same allowed set,
        // since fewer than k vectors are allowed.
        ASSERT_EQ(korvane_search_filter_batch(h, queries.data(), c_rows, kind.c_filter,
                                              int(how), c_k, 16, 2, ids.data(), scores.data(),
                                              counts.data()),
                  0);
        for (std::size_t q = 0; q < c_rows; ++q) {
          SCOPED_TRACE(q);
          // Row q is the slice from q * c_k to q * c_k + counts[q].
          std::set<std::uint64_t> row(ids.begin() + std::ptrdiff_t(q * c_k),
                                      ids.begin() + std::ptrdiff_t(q * c_k + counts[q]));
          EXPECT_EQ(row, *kind.finds);
        }
      }
    }
    // Filters and the context are released before the index they were made on.
    korvane_filter_destroy(c_set);
    korvane_filter_destroy(c_predicate);
    korvane_context_destroy(cctx);
    korvane_index_destroy(h);
  }
}

// Hostile and mistaken calls at the C boundary: no crash, a count of 0 or
// -1, a message, and nothing written.
TEST_F(FilterTest, RefusesBadCalls) {
  korvane_index* h = handles[0];
  // A filter made on this second index is foreign to h.
  korvane_index* other = handles[1];
  korvane_context* ctx = korvane_context_create(h, 16);
  ASSERT_NE(ctx, nullptr);
  const std::uint64_t some[] = {c_first_id, c_first_id + 1};
  korvane_filter* filter = korvane_filter_create(h, some, 2);
  korvane_filter* foreign = korvane_filter_create(other, some, 2);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(korvane_filter_create(nullptr, some, 2), nullptr);
  EXPECT_EQ(korvane_filter_create(h, nullptr, 2), nullptr);
  // A null array is accepted when the count is 0.
  korvane_filter* none = korvane_filter_create(h, nullptr, 0);
  EXPECT_NE(none, nullptr) << "an empty list needs no array";
  korvane_filter_destroy(none);
  EXPECT_EQ(korvane_filter_create_predicate(h, nullptr, nullptr), nullptr);
  EXPECT_EQ(korvane_filter_create_predicate(nullptr, inSortedList, nullptr), nullptr);
  // Destroying null must do nothing and must not crash.
  korvane_filter_destroy(nullptr);
  EXPECT_EQ(korvane_filter_choice(nullptr, filter, 16), -1);
  EXPECT_EQ(korvane_filter_choice(h, nullptr, 16), -1);
  // This call is the one that sets the "another index" message checked next.
  EXPECT_EQ(korvane_filter_choice(h, foreign, 16), -1);
  EXPECT_NE(std::string(korvane_last_error()).find("another index"), std::string::npos);

  std::uint64_t ids[4] = {7, 7, 7, 7};
  float scores[4] = {7, 7, 7, 7};
  std::size_t counts[2] = {7, 7};
  struct Single {
    const char* what;
    korvane_index* handle;
    korvane_context* ctx;
    const float* query;
    korvane_filter* filter;
    int strategy;
    std::size_t k;
  };
  const float* q = query(0);
  // Each case breaks one argument. k = 0 is valid, but the search still returns 0.
  for (const Single& c : {Single{"null handle", nullptr, ctx, q, filter, 0, 4},
                          Single{"null context", h, nullptr, q, filter, 0, 4},
                          Single{"null query", h, ctx, nullptr, filter, 0, 4},
                          Single{"null filter", h, ctx, q, nullptr, 0, 4},
                          Single{"strategy -1", h, ctx, q, filter, -1, 4},
                          Single{"strategy 3", h, ctx, q, filter, 3, 4},
                          Single{"foreign filter", h, ctx, q, foreign, 0, 4},
                          Single{"k = 0", h, ctx, q, filter, 0, 0}}) {
    SCOPED_TRACE(c.what);
    // Sentinels are restored on each pass, because a case the batch accepts overwrites them.
    std::fill_n(ids, 4, 7);
    std::fill_n(counts, 2, 7);
    EXPECT_EQ(korvane_search_filter(c.handle, c.ctx, c.query, c.filter, c.strategy, c.k, ids,
                                    scores),
              0u);
    EXPECT_EQ(ids[0], 7u);
    // For k = 0 the test checks no error code.
    if (c.k != 0) {
      EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
    }
    // The batch takes no context and accepts k = 0; it refuses the rest.
    const bool batch_fine =
        c.handle != nullptr && c.query != nullptr && c.filter == filter && c.strategy == 0;
    EXPECT_EQ(korvane_search_filter_batch(c.handle, c.query, 1, c.filter, c.strategy, c.k, 16, 2,
                                          ids, scores, counts),
              batch_fine ? 0 : -1);
    if (!batch_fine) {
      EXPECT_EQ(ids[0], 7u);
      EXPECT_EQ(counts[0], 7u) << "a refused batch writes nothing";
    }
  }
  // A null ids output is refused with count 0.
  EXPECT_EQ(korvane_search_filter(h, ctx, q, filter, 0, 4, nullptr, scores), 0u);
  // 2^40 queries times k = 2^30 is 2^70, beyond a 64-bit size_t, so the product must be refused,
  // not wrapped.
  EXPECT_EQ(korvane_search_filter_batch(h, q, std::size_t{1} << 40, filter, 0, std::size_t{1} << 30,
                                        16, 1, ids, scores, counts),
            -1)
      << "n * k too large";
  // With zero queries, null query and output arrays succeed with 0.
  EXPECT_EQ(korvane_search_filter_batch(h, nullptr, 0, filter, 0, 4, 16, 1, nullptr, nullptr,
                                        nullptr),
            0)
      << "no queries need no arrays";
  // Each filter is destroyed before the context; the handles stay with the fixture.
  korvane_filter_destroy(filter);
  korvane_filter_destroy(foreign);
  korvane_context_destroy(ctx);
}

}  // namespace
}  // namespace korvane
