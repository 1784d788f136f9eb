// Batch insertion and batch search: determinism across thread counts,
// agreement with the one-at-a-time operations, failure handling.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

#include "api/c_api.h"
#include "support/failing_allocator.h"
#include "index/index.h"
#include "support/index_digest.h"
#include "support/test_data.h"
#include "support/index_parts.h"

namespace korvane {
namespace {

Index emptyIndex(std::size_t ef = 40) { return testsupport::emptyIndex(RerankStore::sq8, ef); }

std::vector<std::uint64_t> iota(std::size_t n, std::uint64_t first = 0) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

const std::vector<float>& data() {
  static const std::vector<float> d = testdata::clustered(2100, 31, 0, 30);
  return d;
}

// Thread count 0 runs first and sets the expected digest, so every later count must rebuild an
// identical index; SCOPED_TRACE tags any failure with the count in use.
TEST(AddBatch, SameIndexForEveryThreadCount) {
  const auto ids = iota(300);
  std::uint64_t expected = 0;
  for (std::size_t threads : {0u, 1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    // A new empty index for each thread count, so each run inserts the same 300 rows from scratch.
    Index index = emptyIndex();
    ASSERT_TRUE(index.addBatch(ids, data().data(), threads));
    ASSERT_EQ(index.liveCount(), 300u);
    ASSERT_TRUE(index.routing().checkInvariants());
    const std::uint64_t d = testdigest::digest(index);
    if (threads == 0) expected = d;
    EXPECT_EQ(d, expected);
  }
}

TEST(AddBatch, LargeBatchAndSingleVector) {
  // 2100 vectors run chunks of 1, 1, 2, 4, … 512, 1024 and 52.
  const auto ids = iota(2100);
  // The same 2100 rows go in with one thread and with three; equal digests show the chunk split
  // does not depend on the thread count.
  Index one = emptyIndex(), three = emptyIndex();
  ASSERT_TRUE(one.addBatch(ids, data().data(), 1));
  ASSERT_TRUE(three.addBatch(ids, data().data(), 3));
  EXPECT_EQ(testdigest::digest(one), testdigest::digest(three));
  EXPECT_TRUE(three.routing().checkInvariants());
  // A batch of one into that index, and into an empty one.
  const std::vector<std::uint64_t> single = {5000};
  // Row 7's vector under id 5000 takes the next internal slot, 2100, because 2100 nodes were added
  // before it.
  ASSERT_TRUE(three.addBatch(single, data().data() + 7 * c_dim, 4));
  EXPECT_EQ(*three.internalOf(5000), 2100u);
  Index fresh = emptyIndex();
  // In an empty index the single vector becomes node 0 and so also the entry point.
  ASSERT_TRUE(fresh.addBatch(single, data().data(), 2));
  EXPECT_EQ(fresh.routing().entryId(), 0u);
  EXPECT_EQ(fresh.liveCount(), 1u);
}

// Batch insertion must draw the same levels as repeated add, and use the level generator exactly
// as often.
TEST(AddBatch, SameIdsAndLevelsAsOneByOne) {
  Index batch = emptyIndex(), single = emptyIndex();
  const auto ids = iota(500, 100);
  ASSERT_TRUE(batch.addBatch(ids, data().data(), 2));
  for (std::size_t i = 0; i < 500; ++i) {
    ASSERT_TRUE(single.add(ids[i], {data().data() + i * c_dim, c_dim}));
  }
  EXPECT_EQ(testdigest::levels(batch), testdigest::levels(single));
  // Equal generator state afterwards shows the batch consumed exactly as many random draws as 500
  // single adds.
  EXPECT_EQ(batch.routing().levelRng().s, single.routing().levelRng().s);
  for (std::size_t i = 0; i < 500; ++i) {
    // Internal slots follow batch order: id 100 + i lands in slot i.
    ASSERT_EQ(*batch.internalOf(100 + i), i);
    ASSERT_EQ(batch.payloads().id(i), single.payloads().id(i));
    ASSERT_EQ(batch.payloads().scalars(i).bias_scale, single.payloads().scalars(i).bias_scale);
  }
}

TEST(AddBatch, DuplicatesInsertNothing) {
  Index index = emptyIndex();
  // An empty batch succeeds even with a null vector pointer, since no row is read.
  ASSERT_TRUE(index.addBatch({}, nullptr, 4));
  const auto ids = iota(10);
  ASSERT_TRUE(index.addBatch(ids, data().data(), 2));
  const std::uint64_t before = testdigest::digest(index);
  // live holds id 3, which is already in the index (ids 0..9); repeated holds 50 twice within one
  // batch. Both kinds must be refused.
  const std::vector<std::uint64_t> live = {50, 51, 3};
  const std::vector<std::uint64_t> repeated = {50, 51, 50};
  EXPECT_EQ(index.addBatch(live, data().data(), 2), std::unexpected(Error::DuplicateId));
  EXPECT_EQ(index.addBatch(repeated, data().data(), 2), std::unexpected(Error::DuplicateId));
  // An unchanged digest shows that a refused batch commits none of its rows, not even the ones
  // before the duplicate.
  EXPECT_EQ(testdigest::digest(index), before);
  // After removal the id is free again; deleted nodes still count in the
  // graph (and so in the next chunk's size).
  ASSERT_TRUE(index.remove(3));
  // With 3 removed, the batch {50, 51, 3} is accepted and reads rows 10 to 12.
  ASSERT_TRUE(index.addBatch(live, data().data() + 10 * c_dim, 2));
  // 10 live, minus 1 removed, plus 3 added gives 12; the removed node still sits in the graph, so
  // there are 10 + 3 = 13 nodes.
  EXPECT_EQ(index.liveCount(), 12u);
  EXPECT_EQ(index.routing().nodeCount(), 13u);
}

TEST(AddBatch, FailedAllocationKeepsExactlyACommittedPrefix) {
  // Each attempt needs a fresh index (a copy of the 36 MiB rotation), so the
  // batch is kept small: 20 vectors still run six chunks.
  const std::size_t n = 20;
  const auto ids = iota(n);
  // Two threads: the slots of a chunk are planned on a worker besides the
  // calling thread (the allocation sweep test covers one and three).
  constexpr std::size_t threads = 2;
  // prefix_digest[p] is the digest after inserting only the first p ids with the same thread
  // count, for p from 0 to n, so any partial result can be matched.
  std::vector<std::uint64_t> prefix_digest(n + 1);
  for (std::size_t p = 0; p <= n; ++p) {
    Index prefix = emptyIndex();
    ASSERT_TRUE(prefix.addBatch(std::span(ids).first(p), data().data(), threads));
    prefix_digest[p] = testdigest::digest(prefix);
  }
  Index index = emptyIndex();
  // Each attempt's outcome goes to the check lambda with its failure number; the returned count of
  // failure points is asserted below.
  const long points = failing_allocator::sweep(
      [&] {
        // A fresh index for every attempt, made with the failure held back.
        const long at = failing_allocator::countdown.load();
        failing_allocator::disarm();
        // Assigning replaces the previous attempt's index, so each attempt starts from an empty
        // index.
        index = emptyIndex();
        failing_allocator::failNthAllocation(at);
        return index.addBatch(ids, data().data(), threads).has_value();
      },
      [&](long nth, bool added) {
        // Every armed attempt is expected to fail; the live count then tells how many vectors were
        // committed.
        ASSERT_FALSE(added) << nth;
        const std::size_t p = index.liveCount();
        ASSERT_LT(p, n);
        // The digest must equal that of a clean prefix of the same length, so a failure never
        // leaves a half-inserted vector or any state between two prefixes.
        ASSERT_EQ(testdigest::digest(index), prefix_digest[p]) << "failure " << nth;
        ASSERT_TRUE(index.routing().checkInvariants());
        // Still usable: the rest goes in.
        ASSERT_TRUE(index.addBatch(std::span(ids).subspan(p), data().data() + p * c_dim,
                                   threads));
        ASSERT_EQ(index.liveCount(), n);
      });
  // More than 50 failure points must be reached, so the sweep covers allocations across the
  // chunks.
  EXPECT_GT(points, 50);
  std::printf("allocation failure points exercised: %ld\n", points);
}

// ---- batch search ----

class BatchSearchTest : public ::testing::Test {
 protected:
  // One index of 1500 vectors and 37 query rows is built once through the C API and shared by
  // every BatchSearchTest test; those tests only search it.
  static void SetUpTestSuite() {
    handle = testsupport::createdIndex(40);
    ASSERT_NE(handle, nullptr);
    const auto ids = iota(1500);
    ASSERT_EQ(korvane_index_add_batch(handle, ids.data(), data().data(), 1500, 2), 0);
    // The queries are heap-allocated because they are a static member, and TearDownTestSuite frees
    // them.
    queries = new std::vector<float>(testdata::clustered(37, 31, 1, 30));
  }
  static void TearDownTestSuite() {
    korvane_index_destroy(handle);
    delete queries;
  }
  static inline korvane_index* handle = nullptr;
  static inline std::vector<float>* queries = nullptr;
};

TEST_F(BatchSearchTest, RowsEqualSingleSearches) {
  const std::size_t n = 37;
  // Each pair is (k, m). k = 1 is the smallest result count, and {256, 300} asks for nearly as
  // many results as the breadth.
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{10, 64}, {1, 16}, {256, 300}}) {
    // One context of breadth m gives the reference rows, one single search per query.
    korvane_context* ctx = korvane_context_create(handle, m);
    std::vector<std::uint64_t> want_ids(n * k);
    std::vector<float> want_scores(n * k);
    std::vector<std::size_t> want_counts(n);
    for (std::size_t q = 0; q < n; ++q) {
      want_counts[q] = korvane_search(handle, ctx, queries->data() + q * c_dim, k,
                                      &want_ids[q * k], &want_scores[q * k]);
    }
    korvane_context_destroy(ctx);
    for (std::size_t threads : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "k " << k << " m " << m << " threads " << threads);
      // The outputs are pre-filled with the sentinels 7, -5 and 99, so an unwritten count or an
      // unwritten result slot shows up.
      std::vector<std::uint64_t> ids(n * k, 7);
      std::vector<float> scores(n * k, -5.0f);
      std::vector<std::size_t> counts(n, 99);
      ASSERT_EQ(korvane_search_batch(handle, queries->data(), n, k, m, threads, ids.data(),
                                     scores.data(), counts.data()),
                0);
      ASSERT_EQ(counts, want_counts);
      for (std::size_t q = 0; q < n; ++q) {
        for (std::size_t i = 0; i < k; ++i) {
          if (i < counts[q]) {
            ASSERT_EQ(ids[q * k + i], want_ids[q * k + i]);
            // Scores are compared by bit pattern, so batch results must be exactly equal, not
            // merely close; this also tells 0 from -0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[q * k + i]),
                      std::bit_cast<std::uint32_t>(want_scores[q * k + i]));
          } else {
            // Result slots past a query's count must keep the sentinel 7.
            ASSERT_EQ(ids[q * k + i], 7u) << "entries beyond the count are untouched";
          }
        }
      }
    }
  }
}

// A batch search keeps its contexts for the next call of the same breadth
// (making them costs a pass over a byte per node), counts them in the
// index's memory, and compaction lets them go.
TEST(BatchSearchContexts, KeptForTheNextCallAndDroppedByCompaction) {
  // A private index, so that the memory figures are not disturbed by the shared suite index.
  korvane_index* h = testsupport::createdIndex(40);
  ASSERT_NE(h, nullptr);
  const auto ids = iota(300);
  const auto vectors = testdata::clustered(300, 31, 0, 30);
  ASSERT_EQ(korvane_index_add_batch(h, ids.data(), vectors.data(), 300, 2), 0);
  std::vector<std::uint64_t> out(4 * 10);
  std::vector<float> scores(4 * 10);
  std::vector<std::size_t> counts(4);
  auto batch = [&](std::size_t m) {
    return korvane_search_batch(h, vectors.data(), 4, 10, m, 2, out.data(), scores.data(),
                                counts.data());
  };
  // Memory before any batch search, with no kept contexts.
  const std::size_t fresh = korvane_index_memory_bytes(h);
  ASSERT_EQ(batch(48), 0);
  const std::size_t kept = korvane_index_memory_bytes(h);
  EXPECT_GT(kept, fresh);
  const auto first = out;
  ASSERT_EQ(batch(48), 0);
  // A second call with the same breadth 48 reuses the kept contexts, so memory does not grow and
  // the results repeat.
  EXPECT_EQ(korvane_index_memory_bytes(h), kept) << "the same contexts again";
  EXPECT_EQ(out, first);
  ASSERT_EQ(korvane_index_remove(h, 1), 0);
  // Removing one id and compacting releases the kept contexts, taking memory below the kept level.
  ASSERT_EQ(korvane_index_compact(h, 1), 0);
  EXPECT_LT(korvane_index_memory_bytes(h), kept);
  korvane_index_destroy(h);
}

// A predicate the workers of a batch call at once: it reads shared state
// only, and counts its calls in an atomic (relaxed: the count is read after
// the batch has joined its threads).
struct EvenIds {
  // Counts predicate calls across all workers. It is atomic because several threads call allow at
  // once.
  std::atomic<std::size_t> calls{0};
  // allow matches the C callback shape: user is the EvenIds passed at creation. It returns 1 for
  // even ids and 0 for odd ones.
  static int allow(std::uint64_t id, void* user) {
    static_cast<EvenIds*>(user)->calls.fetch_add(1, std::memory_order_relaxed);
    return id % 2 == 0 ? 1 : 0;
  }
};

TEST_F(BatchSearchTest, FilteredRowsEqualSingleSearchesOnEveryThreadCount) {
  const std::size_t n = 37, k = 10, m = 48;
  std::vector<std::uint64_t> even;
  for (std::uint64_t id = 0; id < 1500; id += 2) even.push_back(id);
  EvenIds state;
  // An explicit set of even ids and a predicate that admits even ids select the same ids, so both
  // filters should give the same results.
  korvane_filter* filters[2] = {korvane_filter_create(handle, even.data(), even.size()),
                                korvane_filter_create_predicate(handle, EvenIds::allow, &state)};
  korvane_context* ctx = korvane_context_create(handle, m);
  for (korvane_filter* filter : filters) {
    for (int strategy : {KORVANE_FILTER_SCAN, KORVANE_FILTER_GRAPH}) {
      std::vector<std::uint64_t> want_ids(n * k);
      std::vector<float> want_scores(n * k);
      std::vector<std::size_t> want_counts(n);
      for (std::size_t q = 0; q < n; ++q) {
        // The reference rows come from single filtered searches with one shared context, for each
        // filter and strategy.
        want_counts[q] = korvane_search_filter(handle, ctx, queries->data() + q * c_dim, filter,
                                               strategy, k, &want_ids[q * k], &want_scores[q * k]);
      }
      for (std::size_t threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "strategy " << strategy << " threads " << threads
                                        << (filter == filters[1] ? " predicate" : " set"));
        std::vector<std::uint64_t> ids(n * k, 7);
        std::vector<float> scores(n * k, -5.0f);
        std::vector<std::size_t> counts(n, 99);
        ASSERT_EQ(korvane_search_filter_batch(handle, queries->data(), n, filter, strategy, k, m,
                                              threads, ids.data(), scores.data(), counts.data()),
                  0);
        ASSERT_EQ(counts, want_counts);
        for (std::size_t q = 0; q < n; ++q) {
          for (std::size_t i = 0; i < counts[q]; ++i) {
            ASSERT_EQ(ids[q * k + i], want_ids[q * k + i]);
            // Every returned id must be even, so the filter was applied.
            ASSERT_EQ(ids[q * k + i] % 2, 0u);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[q * k + i]),
                      std::bit_cast<std::uint32_t>(want_scores[q * k + i]));
          }
        }
      }
    }
  }
  // The predicate must actually have been consulted.
  EXPECT_GT(state.calls.load(std::memory_order_relaxed), 0u);
  korvane_context_destroy(ctx);
  for (korvane_filter* f : filters) korvane_filter_destroy(f);
}

TEST_F(BatchSearchTest, EdgeCases) {
  std::vector<std::uint64_t> ids(3 * 300, 1);
  std::vector<float> scores(3 * 300, 1.0f);
  std::vector<std::size_t> counts(3, 9);
  // n = 0 returns success and leaves counts untouched.
  EXPECT_EQ(korvane_search_batch(handle, queries->data(), 0, 10, 64, 2, ids.data(), scores.data(),
                                 counts.data()),
            0);
  EXPECT_EQ(counts[0], 9u) << "n = 0 writes nothing";
  // k = 0 sets every count to 0 and writes no ids, so ids[0] keeps its 1.
  EXPECT_EQ(korvane_search_batch(handle, queries->data(), 3, 0, 64, 2, ids.data(), scores.data(),
                                 counts.data()),
            0);
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(korvane_search_batch(handle, queries->data(), 3, 10, 0, 2, ids.data(), scores.data(),
                                 counts.data()),
            0);
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 0})) << "m = 0 gives no results";
  // k = 300 with m = 400 fills each of the three rows with 300 results; the buffers are sized 3 *
  // 300 for this.
  EXPECT_EQ(korvane_search_batch(handle, queries->data(), 3, 300, 400, 8, ids.data(),
                                 scores.data(), counts.data()),
            0);
  EXPECT_EQ(counts, (std::vector<std::size_t>{300, 300, 300})) << "k is not capped here";
  // n = 2^40 and k = 2^20 give n * k = 2^60. The call must return -1, because the buffers passed
  // are far smaller than that.
  EXPECT_EQ(korvane_search_batch(handle, queries->data(), std::size_t{1} << 40, std::size_t{1} << 20,
                                 64, 1, ids.data(), scores.data(), counts.data()),
            -1)
      << "n * k of 2^60 or more is refused";
}

TEST_F(BatchSearchTest, ConcurrentSearchesWithOwnContexts) {
  const std::size_t k = 10;
  std::vector<std::uint64_t> want(37 * k);
  std::vector<float> want_scores(37 * k);
  std::vector<std::size_t> want_counts(37);
  // The reference rows come from a one-thread batch search.
  ASSERT_EQ(korvane_search_batch(handle, queries->data(), 37, k, 64, 1, want.data(),
                                 want_scores.data(), want_counts.data()),
            0);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Four threads share the index, each with its own context, so only the index is read
    // concurrently.
    threads.emplace_back([&, t] {
      korvane_context* ctx = korvane_context_create(handle, 64);
      // Thread t takes queries t, t + 2, …, so threads 0 and 2 both search the even queries and
      // threads 1 and 3 the odd ones at the same time.
      for (std::size_t q = t; q < 37; q += 2) {
        std::uint64_t ids[10];
        float scores[10];
        const std::size_t n = korvane_search(handle, ctx, queries->data() + q * c_dim, k, ids,
                                             scores);
        // Only the ids are compared here. Each thread counts into its own slot of mismatches, so
        // there is no shared write.
        if (n != want_counts[q] || !std::equal(ids, ids + n, &want[q * k])) ++mismatches[t];
      }
      korvane_context_destroy(ctx);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace korvane
