// One writer adding and removing while four threads search (plain, with a
// filter, in batches, by list), count, list, check ids, make contexts and
// save, all on one handle through the C interface. Built and run under
// ThreadSanitizer in CI (make test-tsan); the checks below hold in every
// build.
//
// Every answer a reader gets is checked afterwards against the writer's
// script: it must be an answer the index could give in some state between
// the last write that had returned before the read began and the first
// write that began after it ended. A result's id must be live in such a
// state and its score must equal the score a single-threaded replay gives
// that id for that query; counts, memberships, id lists and saved files
// likewise. The index the writer builds while being read is then compared
// byte for byte with the one the replay builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t c_dim = 64;
constexpr std::size_t c_k = 10;
constexpr std::size_t c_m = 32;
constexpr std::size_t c_never = std::numeric_limits<std::size_t>::max();

// Clustered vectors of c_dim components with a common offset, so that the
// first batch teaches the index a centre worth having.
std::vector<float> clusteredVectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  constexpr std::size_t c_clusters = 12;
  std::vector<float> centres(c_clusters * c_dim);
  for (float& x : centres) x = 3.0f * g(rng) + 2.0f;
  std::vector<float> out(n * c_dim);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = &centres[(rng() % c_clusters) * c_dim];
    for (std::size_t j = 0; j < c_dim; ++j) out[i * c_dim + j] = c[j] + g(rng);
  }
  return out;
}

// What the writer does, in order: single adds, batches and removals. Id i
// is vector i - c_first_id; no id is added twice.
struct Op {
  enum Kind { add, batch, remove } kind;
  std::vector<std::uint64_t> ids;
};

constexpr std::uint64_t c_first_id = 1000;

struct Script {
  std::vector<Op> ops;
  std::size_t vectors = 0;
  // Per id (index id - c_first_id): the op that adds it and the op that
  // removes it (c_never when none does).
  std::vector<std::size_t> added_by, removed_by;
  // Live vectors after ops 0 .. j - 1, for j = 0 .. ops.size().
  std::vector<std::size_t> live_after;

  // Whether `id` is live in every state between "ops[0 .. from) done" and
  // "ops[0 .. to) done, the op at `to` perhaps partly" ...
  bool liveThroughout(std::uint64_t id, std::size_t from, std::size_t to) const {
    const std::size_t v = id - c_first_id;
    return added_by[v] < from && (removed_by[v] == c_never || removed_by[v] >= to);
  }
  // ... and in at least one of them.
  bool liveSomewhere(std::uint64_t id, std::size_t from, std::size_t to) const {
    if (id < c_first_id || id - c_first_id >= vectors) return false;
    const std::size_t v = id - c_first_id;
    return added_by[v] < to && (removed_by[v] == c_never || removed_by[v] >= from);
  }
};

Script makeScript(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Script s;
  std::vector<std::uint64_t> live;
  auto newIds = [&](std::size_t n) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(c_first_id + s.vectors++);
      s.added_by.push_back(s.ops.size());
      s.removed_by.push_back(c_never);
      live.push_back(ids.back());
    }
    return ids;
  };
  s.live_after.push_back(0);
  // The first batch is large enough to teach the index its centre while
  // readers already run against the empty index.
  s.ops.push_back({Op::batch, newIds(300)});
  s.live_after.push_back(live.size());
  for (int j = 0; j < 260; ++j) {
    const std::uint64_t r = rng() % 100;
    if (r < 55) {
      s.ops.push_back({Op::add, newIds(1)});
    } else if (r < 70) {
      s.ops.push_back({Op::batch, newIds(8 + rng() % 40)});
    } else {
      const std::size_t at = rng() % live.size();
      const std::uint64_t id = live[at];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      s.removed_by[id - c_first_id] = s.ops.size();
      s.ops.push_back({Op::remove, {id}});
    }
    s.live_after.push_back(live.size());
  }
  return s;
}

korvane_index* createIndex() {
  korvane_options o;
  korvane_options_init(&o);
  o.dimension = c_dim;
  o.seed = 7;
  o.ef_construction = 40;
  o.store = KORVANE_STORE_SQ8;
  o.rotation = KORVANE_ROTATION_STRUCTURED;
  o.centre = KORVANE_CENTRE_LEARN;
  return korvane_index_create_with_options(&o);
}

// Runs ops[j] on `h`; 0 on success.
int runOp(korvane_index* h, const Op& op, const std::vector<float>& data) {
  auto vec = [&](std::uint64_t id) { return &data[(id - c_first_id) * c_dim]; };
  switch (op.kind) {
    case Op::add:
      return korvane_index_add(h, op.ids[0], vec(op.ids[0]));
    case Op::batch:
      return korvane_index_add_batch(h, op.ids.data(), vec(op.ids[0]), op.ids.size(), 2);
    case Op::remove:
      return korvane_index_remove(h, op.ids[0]);
  }
  return -1;
}

// One read and the window of writes it overlapped: ops[0 .. from) had
// returned before it began; ops from `to` on began after it ended.
struct Window {
  std::size_t from = 0, to = 0;
};

struct SearchRecord {
  Window w;
  std::size_t query = 0;
  std::vector<std::uint64_t> ids;
  std::vector<float> scores;
  // Results may only be ids with an odd number (the filtered searches).
  bool odd_only = false;
};

struct SetRecord {
  Window w;
  std::vector<std::uint64_t> ids;  // sorted
};

struct ScalarRecord {
  Window w;
  std::uint64_t id = 0;
  std::size_t value = 0;
};

int oddIds(std::uint64_t id, void*) { return static_cast<int>(id & 1U); }

class ConcurrentIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    script_ = new Script(makeScript(11));
    data_ = new std::vector<float>(clusteredVectors(script_->vectors, 12));
    queries_ = new std::vector<float>(clusteredVectors(64, 13));
  }
  static void TearDownTestSuite() {
    delete script_;
    delete data_;
    delete queries_;
  }
  static const float* query(std::size_t q) { return &(*queries_)[(q % 64) * c_dim]; }

  static Script* script_;
  static std::vector<float>* data_;
  static std::vector<float>* queries_;
};

Script* ConcurrentIndex::script_ = nullptr;
std::vector<float>* ConcurrentIndex::data_ = nullptr;
std::vector<float>* ConcurrentIndex::queries_ = nullptr;

TEST_F(ConcurrentIndex, EveryReadIsAnAnswerOfAStateItOverlapped) {
  const Script& script = *script_;
  const std::vector<float>& data = *data_;
  testsupport::TempDir dir;
  korvane_index* h = createIndex();
  ASSERT_NE(h, nullptr);

  // started: ops begun (stored before each op); returned: ops finished
  // (stored after). Release/acquire: a reader that sees a value sees what
  // the writer did before storing it.
  std::atomic<std::size_t> started{0}, returned{0};
  std::atomic<bool> writer_ok{true};
  auto windowStart = [&] { return returned.load(std::memory_order_acquire); };
  auto windowEnd = [&] { return started.load(std::memory_order_acquire); };
  auto done = [&] { return returned.load(std::memory_order_acquire) == script.ops.size(); };

  std::vector<SearchRecord> searches[3];
  std::vector<SetRecord> listings, saved;
  std::vector<ScalarRecord> lengths, memberships;
  std::atomic<int> reader_failures{0};

  std::vector<std::thread> readers;
  // Plain searches, with a context made before the index grew.
  readers.emplace_back([&] {
    korvane_context* ctx = korvane_context_create(h, c_m);
    if (ctx == nullptr) return reader_failures.fetch_add(1), void();
    std::uint64_t ids[c_k];
    float scores[c_k];
    for (std::size_t q = 0; !done(); ++q) {
      SearchRecord r;
      r.w.from = windowStart();
      const std::size_t n = korvane_search(h, ctx, query(q), c_k, ids, scores);
      r.w.to = windowEnd();
      r.query = q % 64;
      r.ids.assign(ids, ids + n);
      r.scores.assign(scores, scores + n);
      searches[0].push_back(std::move(r));
    }
    korvane_context_destroy(ctx);
  });
  // Filtered searches: a predicate filter (scan and walk by turns) and an
  // allow-list, with a fresh context now and then.
  readers.emplace_back([&] {
    korvane_filter* odd = korvane_filter_create_predicate(h, oddIds, nullptr);
    korvane_context* ctx = korvane_context_create(h, c_m);
    if (odd == nullptr || ctx == nullptr) return reader_failures.fetch_add(1), void();
    std::uint64_t ids[c_k];
    float scores[c_k];
    std::vector<std::uint64_t> list;
    for (std::uint64_t id = c_first_id + 1; id < c_first_id + script.vectors; id += 2) {
      list.push_back(id);
    }
    for (std::size_t q = 0; !done(); ++q) {
      if (q % 16 == 15) {
        korvane_context_destroy(ctx);
        ctx = korvane_context_create(h, c_m);
        if (ctx == nullptr) return reader_failures.fetch_add(1), void();
      }
      SearchRecord r;
      r.w.from = windowStart();
      const std::size_t n =
          q % 3 == 2 ? korvane_search_filtered(h, ctx, query(q), list.data(), list.size(), c_k,
                                               ids, scores)
                     : korvane_search_filter(h, ctx, query(q), odd,
                                             q % 3 == 0 ? KORVANE_FILTER_SCAN : KORVANE_FILTER_GRAPH,
                                             c_k, ids, scores);
      r.w.to = windowEnd();
      r.query = q % 64;
      r.odd_only = true;
      r.ids.assign(ids, ids + n);
      r.scores.assign(scores, scores + n);
      searches[1].push_back(std::move(r));
    }
    korvane_context_destroy(ctx);
    korvane_filter_destroy(odd);
  });
  // Batch searches of four queries on two threads.
  readers.emplace_back([&] {
    constexpr std::size_t c_batch = 4;
    std::vector<std::uint64_t> ids(c_batch * c_k);
    std::vector<float> scores(c_batch * c_k);
    std::size_t counts[c_batch];
    for (std::size_t b = 0; !done(); ++b) {
      const std::size_t first = (b * c_batch) % 64;
      const std::size_t from = windowStart();
      if (korvane_search_batch(h, query(first), c_batch, c_k, c_m, 2, ids.data(), scores.data(),
                               counts) != 0) {
        reader_failures.fetch_add(1);
        return;
      }
      const std::size_t to = windowEnd();
      for (std::size_t i = 0; i < c_batch; ++i) {
        SearchRecord r;
        r.w = {from, to};
        r.query = first + i;
        r.ids.assign(&ids[c_k * i], &ids[c_k * i] + counts[i]);
        r.scores.assign(&scores[c_k * i], &scores[c_k * i] + counts[i]);
        searches[2].push_back(std::move(r));
      }
    }
  });
  // Counts, memberships, id lists and saves.
  readers.emplace_back([&] {
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> ids(script.vectors);
    for (std::size_t i = 0; !done(); ++i) {
      ScalarRecord len;
      len.w.from = windowStart();
      len.value = korvane_index_len(h);
      len.w.to = windowEnd();
      lengths.push_back(len);

      ScalarRecord member;
      member.id = c_first_id + rng() % script.vectors;
      member.w.from = windowStart();
      member.value = static_cast<std::size_t>(korvane_index_contains(h, member.id));
      member.w.to = windowEnd();
      memberships.push_back(member);

      SetRecord list;
      list.w.from = windowStart();
      const std::size_t n = korvane_index_ids(h, ids.data(), ids.size());
      list.w.to = windowEnd();
      list.ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, ids.size())));
      std::sort(list.ids.begin(), list.ids.end());
      listings.push_back(std::move(list));

      if (i % 25 == 0) {
        const std::string path = dir.file("during-" + std::to_string(i));
        SetRecord file;
        file.w.from = windowStart();
        const int rc = korvane_index_save(h, path.c_str());
        file.w.to = windowEnd();
        korvane_index* loaded = rc == 0 ? korvane_index_load(path.c_str()) : nullptr;
        if (loaded == nullptr) {
          reader_failures.fetch_add(1);
          return;
        }
        std::vector<std::uint64_t> in_file(korvane_index_len(loaded));
        in_file.resize(korvane_index_ids(loaded, in_file.data(), in_file.size()));
        std::sort(in_file.begin(), in_file.end());
        file.ids = std::move(in_file);
        saved.push_back(std::move(file));
        korvane_index_destroy(loaded);
      }
    }
  });

  for (std::size_t j = 0; j < script.ops.size(); ++j) {
    started.store(j + 1, std::memory_order_release);
    if (runOp(h, script.ops[j], data) != 0) writer_ok.store(false);
    returned.store(j + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(writer_ok.load()) << korvane_last_error();
  ASSERT_EQ(reader_failures.load(), 0);

  // The replay: the same script on one thread, without readers, gives the
  // same file.
  korvane_index* replay = createIndex();
  ASSERT_NE(replay, nullptr);
  for (const Op& op : script.ops) ASSERT_EQ(runOp(replay, op, data), 0);
  const std::string a = dir.file("concurrent"), b = dir.file("replay");
  ASSERT_EQ(korvane_index_save(h, a.c_str()), 0);
  ASSERT_EQ(korvane_index_save(replay, b.c_str()), 0);
  EXPECT_EQ(testsupport::readFileBytes(a), testsupport::readFileBytes(b));

  // Scores: a second replay adds every vector and removes none, so each id
  // is there to be scored alone (an allow-list of one scores as the rerank
  // store does, as every search with a store ranks).
  korvane_index* scorer = createIndex();
  ASSERT_NE(scorer, nullptr);
  for (const Op& op : script.ops) {
    if (op.kind != Op::remove) {
      ASSERT_EQ(runOp(scorer, op, data), 0);
    }
  }
  korvane_context* ctx = korvane_context_create(scorer, c_m);
  auto scoreOf = [&](std::size_t q, std::uint64_t id) {
    std::uint64_t got_id = 0;
    float score = 0.0f;
    EXPECT_EQ(korvane_search_filtered(scorer, ctx, query(q), &id, 1, 1, &got_id, &score), 1u);
    return score;
  };

  std::size_t results = 0, empty_after_first = 0, overlapping = 0;
  for (const auto& kind : searches) {
    for (const SearchRecord& r : kind) {
      if (r.w.from < r.w.to) ++overlapping;
      std::set<std::uint64_t> seen;
      for (std::size_t i = 0; i < r.ids.size(); ++i) {
        const std::uint64_t id = r.ids[i];
        ASSERT_TRUE(script.liveSomewhere(id, r.w.from, r.w.to))
            << "id " << id << " in a window [" << r.w.from << ", " << r.w.to << "]";
        ASSERT_TRUE(seen.insert(id).second) << "id " << id << " twice";
        if (r.odd_only) {
          ASSERT_EQ(id & 1U, 1U);
        }
        ASSERT_EQ(r.scores[i], scoreOf(r.query, id)) << "id " << id << " query " << r.query;
        if (i > 0) {
          ASSERT_GE(r.scores[i - 1], r.scores[i]);
        }
        ++results;
      }
      // Once the first batch has returned, some vector is always live.
      if (r.w.from >= 1 && r.ids.empty() && !r.odd_only) ++empty_after_first;
    }
  }
  EXPECT_EQ(empty_after_first, 0u);
  EXPECT_GT(results, 0u);
  // The point of the run: searches that overlapped writes.
  EXPECT_GT(overlapping, 0u);
  std::printf("%zu searches (%zu overlapping a write), %zu results checked; %zu counts, "
              "%zu memberships, %zu id lists, %zu files saved during writes\n",
              searches[0].size() + searches[1].size() + searches[2].size(), overlapping, results,
              lengths.size(), memberships.size(), listings.size(), saved.size());

  for (const ScalarRecord& r : lengths) {
    const auto lo = std::min_element(script.live_after.begin() + static_cast<std::ptrdiff_t>(r.w.from),
                                     script.live_after.begin() + static_cast<std::ptrdiff_t>(r.w.to) + 1);
    const auto hi = std::max_element(script.live_after.begin() + static_cast<std::ptrdiff_t>(r.w.from),
                                     script.live_after.begin() + static_cast<std::ptrdiff_t>(r.w.to) + 1);
    ASSERT_GE(r.value, *lo);
    ASSERT_LE(r.value, *hi);
  }
  for (const ScalarRecord& r : memberships) {
    if (script.liveThroughout(r.id, r.w.from, r.w.to)) {
      ASSERT_EQ(r.value, 1u) << r.id;
    }
    if (!script.liveSomewhere(r.id, r.w.from, r.w.to)) {
      ASSERT_EQ(r.value, 0u) << r.id;
    }
  }
  auto checkSet = [&](const SetRecord& r, const char* what) {
    for (const std::uint64_t id : r.ids) {
      ASSERT_TRUE(script.liveSomewhere(id, r.w.from, r.w.to)) << what << ": id " << id;
    }
    for (std::size_t v = 0; v < script.vectors; ++v) {
      const std::uint64_t id = c_first_id + v;
      if (script.liveThroughout(id, r.w.from, r.w.to)) {
        ASSERT_TRUE(std::binary_search(r.ids.begin(), r.ids.end(), id)) << what << ": id " << id;
      }
    }
  };
  for (const SetRecord& r : listings) checkSet(r, "korvane_index_ids");
  for (const SetRecord& r : saved) checkSet(r, "a file saved meanwhile");
  EXPECT_FALSE(saved.empty());

  korvane_context_destroy(ctx);
  korvane_index_destroy(scorer);
  korvane_index_destroy(replay);
  korvane_index_destroy(h);
}

}  // namespace
