// Compaction: dropping the records of removed vectors. What must hold after
// every removal pattern — the graph invariants, the records of the live
// vectors moved bit for bit, exhaustive answers unchanged to the bit, graph
// searches that return live vectors only, save and load, further
// insertions; every repaired list equal to a plain reference of the repair
// rule; the same index for every thread count; recall against brute force
// beside a fresh build; what the stats report; contexts made before.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/c_api.h"
#include "format/image_reader.h"
#include "format/image_writer.h"
#include "support/index_digest.h"
#include "support/index_parts.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace korvane {
namespace {

constexpr std::size_t c_base = 600;         // vectors of the shared index
constexpr std::uint64_t c_first_id = 1000;  // their ids: 1000 + i

struct Shared {
  // Holds c_base + 40 rows: the first c_base build the shared index, and rows from c_base on are
  // never in it, so the grow step adds them as new vectors.
  std::vector<float> data = testdata::clustered(c_base + 40, 23, 0, 24);
  std::vector<float> queries = testdata::clustered(24, 23, 1, 24);
  std::vector<std::uint8_t> image;  // the base index, saved
  // Rows are c_dim floats each, stored one after another, so row i starts at i * c_dim; there is
  // no bounds check.
  const float* vec(std::size_t i) const { return data.data() + i * c_dim; }
  const float* query(std::size_t i) const { return queries.data() + i * c_dim; }
};

class CompactTest : public ::testing::Test {
 protected:
  // Builds and saves the base index once for the suite; each test loads its own copy through
  // base(), so removals and compactions in one test never reach another.
  static void SetUpTestSuite() {
    shared = new Shared;
    Index base = testsupport::emptyIndex(RerankStore::sq8, 40);
    std::vector<std::uint64_t> ids(c_base);
    // User ids run from 1000 to 1599, so id c_first_id + i always names row i of data.
    for (std::size_t i = 0; i < c_base; ++i) ids[i] = c_first_id + i;
    ASSERT_TRUE(base.addBatch(ids, shared->data.data(), 2));
    // Saves one empty Label per payload, which is what serialize is given for this index.
    auto image = serialize(base, std::vector<Label>(base.payloadCount()));
    ASSERT_TRUE(image.has_value());
    shared->image = std::move(*image);
  }
  static void TearDownTestSuite() { delete shared; }

  // A handle on a copy of the base index (its level generator restarts, as
  // in any loaded index).
  static korvane_index* base() {
    // Each call deserializes the saved image again, so every handle is an independent copy that
    // the caller may change freely.
    auto loaded = deserialize(shared->image);
    EXPECT_TRUE(loaded.has_value());
    // The caller owns the new handle and must release it with korvane_index_destroy.
    return new korvane_index{std::move(loaded->index), {}};
  }

  static inline Shared* shared = nullptr;
};

// ---- a plain statement of the repair rule ----

// The lists compaction must produce for `old` with `removed` taken out, in
// new ids: a list naming no removed node is kept; any other is chosen by
// selectNeighbors from the kept neighbours, then the kept neighbours of each
// removed neighbour, in list order, without repeats or the node itself,
// stably sorted by distance to the node.
std::vector<std::vector<std::vector<std::uint32_t>>> referenceLists(const RoutingGraph& old,
                                                                    const BitSet& removed) {
  // Maps old node ids to compacted ids: removed nodes get ~0u and kept ones are numbered densely
  // in old order. For example, removing node 1 of nodes 0 to 3 gives 0→0, 2→1 and 3→2.
  std::vector<std::uint32_t> new_of(old.nodeCount());
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < old.nodeCount(); ++i) new_of[i] = removed.test(i) ? ~0u : next++;
  std::vector<std::vector<std::vector<std::uint32_t>>> out;
  for (std::size_t l = 0; l < old.layerCount(); ++l) {
    const Layer& layer = old.layer(l);
    std::vector<std::vector<std::uint32_t>> lists;
    for (std::size_t s = 0; s < layer.size(); ++s) {
      // self is the graph-wide node id of slot s, which is what removed and new_of are indexed by.
      const std::uint64_t self = layer.idAt(s);
      if (removed.test(self)) continue;
      const auto list = layer.links[s].neighbors();
      // By default a list is kept as it stands; only lists naming a removed node are rebuilt
      // below.
      std::vector<std::uint64_t> chosen(list.begin(), list.end());
      if (std::any_of(list.begin(), list.end(), [&](auto id) { return removed.test(id); })) {
        std::vector<std::uint64_t> order;
        // Rejects the node itself, removed ids and ids already offered, so order holds each
        // candidate once, in first-offer order.
        auto offer = [&](std::uint64_t id) {
          if (id != self && !removed.test(id) &&
              std::find(order.begin(), order.end(), id) == order.end()) {
            order.push_back(id);
          }
        };
        for (auto id : list) offer(id);
        // Second pass: every removed direct neighbour is replaced by its own neighbours, which
        // keeps routing through the hole it leaves.
        for (auto id : list) {
          if (!removed.test(id)) continue;
          for (auto next_id : layer.linksOf(id).neighbors()) offer(next_id);
        }
        std::vector<Candidate> candidates;
        for (auto id : order) {
          // Candidates are scored by the distance from this node's code to each candidate's bits
          // on the same layer.
          candidates.push_back({id, layer.codeAt(s).distance(layer.bitsOf(id))});
        }
        // A stable sort keeps offer order among equal distances, so ties resolve the same way on
        // every run and the lists can be compared exactly.
        std::stable_sort(candidates.begin(), candidates.end(), closer);
        std::array<std::uint32_t, c_max_edges> picked{};
        // selectNeighbors writes at most c_max_edges ids into picked and returns how many it
        // chose.
        const std::uint32_t n = selectNeighbors(layer, candidates, picked);
        chosen.assign(picked.begin(), picked.begin() + n);
      }
      std::vector<std::uint32_t> renamed;
      // Every id in chosen is live, because unrepaired lists contain no removed id and repaired
      // ones are drawn from order, so new_of never yields ~0u here.
      for (auto id : chosen) renamed.push_back(new_of[id]);
      lists.push_back(renamed);
    }
    // Stops at the first layer with no live node, so that layer and every one above it are left
    // out of the reference; compaction must drop them for the comparison to pass.
    if (lists.empty()) break;
    out.push_back(lists);
  }
  return out;
}

// Reads every layer, empty ones included, in slot order; comparing this with referenceLists
// therefore also checks the layer count.
std::vector<std::vector<std::vector<std::uint32_t>>> listsOf(const RoutingGraph& g) {
  std::vector<std::vector<std::vector<std::uint32_t>>> out;
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    std::vector<std::vector<std::uint32_t>> lists;
    for (const NodeLinks& links : g.layer(l).links) {
      lists.emplace_back(links.neighbors().begin(), links.neighbors().end());
    }
    out.push_back(lists);
  }
  return out;
}

// ---- what a live vector is made of, by user id ----

struct Record {
  // Holds the 8-byte user id in native byte order, followed by the payload record bytes.
  std::vector<std::uint8_t> payload;
  std::vector<std::int8_t> codes;
  float scale;
  std::size_t level;
  bool operator==(const Record&) const = default;
};

std::map<std::uint64_t, Record> liveRecords(const Index& x) {
  std::map<std::uint64_t, Record> out;
  const std::vector<std::size_t> levels = testdigest::levels(x);
  for (std::size_t i = 0; i < x.payloadCount(); ++i) {
    if (x.isDeleted(i)) continue;
    Record r;
    r.payload.resize(8 + x.payloads().recordBytes());
    const std::uint64_t id = x.payloads().id(i);
    std::memcpy(r.payload.data(), &id, 8);
    std::memcpy(r.payload.data() + 8, x.payloads().record(i), x.payloads().recordBytes());
    r.codes.assign(x.sq8().codes(i), x.sq8().codes(i) + c_dim);
    r.scale = x.sq8().scale(i);
    r.level = levels[i];
    out[id] = r;
  }
  return out;
}

// Scores are kept as their float bits, so equality is exact to the bit, including signed zeros and
// NaNs.
struct Answers {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint32_t> score_bits;
  bool operator==(const Answers&) const = default;
};

// Exhaustive answers over every live id for each query, k = 10.
Answers filteredAnswers(const korvane_index* h, const Shared& s) {
  // The filter lists every live id, which makes the filtered search exhaustive over the index.
  std::vector<std::uint64_t> live(korvane_index_len(h));
  korvane_index_ids(h, live.data(), live.size());
  korvane_context* ctx = korvane_context_create(h, 16);
  Answers a;
  // Runs all 24 queries, since the count is queries.size() / c_dim.
  for (std::size_t q = 0; q < s.queries.size() / c_dim; ++q) {
    std::uint64_t ids[10];
    float scores[10];
    // n drops below 10 when fewer live ids exist (zero for the "all" pattern), and only n results
    // are appended, so result counts are compared too.
    const std::size_t n =
        korvane_search_filtered(h, ctx, s.query(q), live.data(), live.size(), 10, ids, scores);
    for (std::size_t i = 0; i < n; ++i) {
      a.ids.push_back(ids[i]);
      a.score_bits.push_back(std::bit_cast<std::uint32_t>(scores[i]));
    }
  }
  korvane_context_destroy(ctx);
  return a;
}

// Graph searches, k = 10 at m = 48: every result live, none twice, as many
// as there can be.
void expectSearchesLiveOnly(const korvane_index* h, const Shared& s) {
  std::vector<std::uint64_t> live(korvane_index_len(h));
  korvane_index_ids(h, live.data(), live.size());
  const std::set<std::uint64_t> live_set(live.begin(), live.end());
  korvane_context* ctx = korvane_context_create(h, 48);
  ASSERT_NE(ctx, nullptr);
  // Checks the first 8 queries only.
  for (std::size_t q = 0; q < 8; ++q) {
    std::uint64_t ids[10];
    float scores[10];
    const std::size_t n = korvane_search(h, ctx, s.query(q), 10, ids, scores);
    // With zero live vectors, exactly zero results are expected.
    EXPECT_EQ(n, std::min<std::size_t>(10, live.size()));
    // A set no smaller than n proves that no id came back twice.
    EXPECT_EQ(std::set<std::uint64_t>(ids, ids + n).size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(live_set.count(ids[i])) << ids[i];
  }
  korvane_context_destroy(ctx);
}

korvane_stats statsOf(const korvane_index* h) {
  korvane_stats s{};
  // Setting size to the full struct asks for every field; StatsFillWhatTheCallersSizeCovers shows
  // that a smaller size fills fewer fields.
  s.size = sizeof s;
  EXPECT_EQ(korvane_index_stats(h, &s), 0);
  return s;
}

// ---- the removal patterns ----

std::vector<std::uint64_t> liveIds(const Index& x) {
  std::vector<std::uint64_t> ids;
  x.forEachLiveId([&](std::uint64_t id) { ids.push_back(id); });
  return ids;
}

TEST_F(CompactTest, EveryRemovalPatternCompactsSearchesSavesLoadsAndGrows) {
  // The name is used in SCOPED_TRACE; ids turns the loaded index into the user ids to remove, and
  // a captureless lambda converts to this function pointer.
  struct Pattern {
    const char* name;
    std::vector<std::uint64_t> (*ids)(const Index&);
  };
  const Pattern patterns[] = {
      {"none", [](const Index&) { return std::vector<std::uint64_t>{}; }},
      {"one", [](const Index&) { return std::vector<std::uint64_t>{c_first_id + 17}; }},
      {"the entry point",
       [](const Index& x) {
         // entryId is an internal node id, so it is turned into a user id through the payloads
         // before removal.
         return std::vector<std::uint64_t>{x.payloads().id(x.routing().entryId())};
       }},
      {"every node of the top layer",
       [](const Index& x) {
         const Layer& top = x.routing().layer(x.routing().layerCount() - 1);
         std::vector<std::uint64_t> ids;
         for (std::size_t s = 0; s < top.size(); ++s) ids.push_back(x.payloads().id(top.idAt(s)));
         return ids;
       }},
      {"a third at random",
       [](const Index& x) {
         std::vector<std::uint64_t> ids = liveIds(x);
         // A fixed seed makes the same third be removed on every run.
         std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
         // Keeps the first 200 of the 600 shuffled ids.
         ids.resize(ids.size() / 3);
         return ids;
       }},
      {"all but one",
       [](const Index& x) {
         std::vector<std::uint64_t> ids = liveIds(x);
         // All but id 1123 are removed.
         ids.erase(std::find(ids.begin(), ids.end(), c_first_id + 123));
         return ids;
       }},
      {"all", liveIds},
  };
  const testsupport::TempDir temp(/*in_memory=*/true);
  ASSERT_TRUE(temp.made());
  const std::string path = temp.path() + "/compacted.tqx";

  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    korvane_index* h = base();
    const std::size_t layers_before = h->index.routing().layerCount();
    // The entry-point and top-layer patterns only exercise layer removal if there is a layer above
    // the base.
    ASSERT_GE(layers_before, 2u) << "the patterns need an upper layer";
    const std::vector<std::uint64_t> gone = pattern.ids(h->index);
    for (std::uint64_t id : gone) ASSERT_EQ(korvane_index_remove(h, id), 0);
    // For example, "a third at random" leaves 600 - 200 = 400 live vectors.
    const std::size_t live = c_base - gone.size();

    // Before compaction, removed vectors still hold records: record_count stays at 600 while
    // removed_count equals the removals, and removed_bytes is zero exactly when nothing was
    // removed.
    const korvane_stats before = statsOf(h);
    EXPECT_EQ(before.live_count, live);
    EXPECT_EQ(before.record_count, c_base);
    EXPECT_EQ(before.removed_count, gone.size());
    EXPECT_EQ(before.removed_bytes == 0, gone.empty());
    // Everything compared after compaction is captured first, because compaction renumbers and
    // drops the very records these readings depend on.
    const auto records = liveRecords(h->index);
    const auto lists =
        referenceLists(h->index.routing(), *h->index.tombstones().bits(h->index.payloadCount()));
    const Answers exhaustive = filteredAnswers(h, *shared);
    const std::uint64_t untouched = testdigest::digest(h->index);
    // This context is made before compaction so the test can show it still answers like a new one
    // afterwards.
    korvane_context* stale = korvane_context_create(h, 48);

    // The second argument is the thread count, as SameIndexForEveryThreadCount varies it.
    ASSERT_EQ(korvane_index_compact(h, 2), 0) << korvane_last_error();

    const Index& x = h->index;
    ASSERT_TRUE(x.routing().checkInvariants());
    if (gone.empty()) {
      // With nothing removed, compaction must leave the whole index unchanged to the digest.
      EXPECT_EQ(testdigest::digest(x), untouched) << "nothing to drop";
    }
    EXPECT_EQ(x.payloadCount(), live);
    EXPECT_EQ(x.routing().nodeCount(), live);
    EXPECT_EQ(x.liveCount(), live);
    EXPECT_EQ(x.tombstones().count(), 0u);
    EXPECT_TRUE(x.hasRerankStore());
    EXPECT_EQ(liveRecords(x), records) << "records move bit for bit, levels stay";
    EXPECT_EQ(listsOf(x.routing()), lists) << "every list as the repair rule makes it";
    // Emptied top layers may be dropped, so the layer count can shrink but never grow; a non-empty
    // index keeps a non-empty top layer, and an empty one has no layers.
    EXPECT_LE(x.routing().layerCount(), layers_before);
    if (live > 0) {
      EXPECT_TRUE(x.routing().layer(x.routing().layerCount() - 1).size() > 0);
    } else {
      EXPECT_EQ(x.routing().layerCount(), 0u);
    }
    EXPECT_EQ(filteredAnswers(h, *shared), exhaustive) << "exhaustive answers unchanged";
    const korvane_stats after = statsOf(h);
    EXPECT_EQ(after.removed_count, 0u);
    EXPECT_EQ(after.removed_bytes, 0u);
    EXPECT_EQ(after.record_count, live);
    if (!gone.empty()) {
      // Memory must shrink strictly whenever at least one vector was dropped.
      EXPECT_LT(after.memory_bytes, before.memory_bytes);
    }
    expectSearchesLiveOnly(h, *shared);

    // A context made before compaction answers as a new one.
    korvane_context* fresh = korvane_context_create(h, 48);
    for (std::size_t q = 0; q < 4; ++q) {
      std::uint64_t a_ids[10], b_ids[10];
      float a_scores[10], b_scores[10];
      const std::size_t a = korvane_search(h, stale, shared->query(q), 10, a_ids, a_scores);
      const std::size_t b = korvane_search(h, fresh, shared->query(q), 10, b_ids, b_scores);
      ASSERT_EQ(a, b);
      // Ids and scores from the stale and fresh contexts must match byte for byte.
      EXPECT_EQ(std::memcmp(a_ids, b_ids, a * sizeof(std::uint64_t)), 0);
      EXPECT_EQ(std::memcmp(a_scores, b_scores, a * sizeof(float)), 0);
    }
    korvane_context_destroy(fresh);
    korvane_context_destroy(stale);

    // Saved and loaded, it is the same index.
    ASSERT_EQ(korvane_index_save(h, path.c_str()), 0) << korvane_last_error();
    korvane_index* loaded = korvane_index_load(path.c_str());
    ASSERT_NE(loaded, nullptr) << korvane_last_error();
    // Both are serialized with live empty labels and the saved images compared whole.
    EXPECT_EQ(*serialize(loaded->index, std::vector<Label>(live)),
              *serialize(x, std::vector<Label>(live)));
    // x refers into h, so nothing below uses x once h is destroyed.
    korvane_index_destroy(h);

    // It grows again: new ids and removed ones come back, and are found.
    const std::vector<std::uint64_t> back = {c_first_id + 17, 77, 78};
    std::vector<bool> added;
    for (std::size_t i = 0; i < back.size(); ++i) {
      added.push_back(!korvane_index_contains(loaded, back[i]));
      // Adding an id that is already present must return -2, while a new or re-added id returns 0;
      // the vectors come from rows 600 to 602, which the base index never held.
      ASSERT_EQ(korvane_index_add(loaded, back[i], shared->vec(c_base + i)), added[i] ? 0 : -2);
    }
    ASSERT_TRUE(loaded->index.routing().checkInvariants());
    expectSearchesLiveOnly(loaded, *shared);
    korvane_context* ctx = korvane_context_create(loaded, 48);
    for (std::size_t i = 0; i < back.size(); ++i) {
      std::uint64_t ids[1];
      float scores[1];
      // A top-1 search must always return one result, and an added vector must find itself; an id
      // that was already present keeps its old vector, so only the result count is checked for it.
      ASSERT_EQ(korvane_search(loaded, ctx, shared->vec(c_base + i), 1, ids, scores), 1u);
      if (added[i]) {
        EXPECT_EQ(ids[0], back[i]) << "an added vector finds itself";
      }
    }
    korvane_context_destroy(ctx);
    korvane_index_destroy(loaded);
  }
}

// ---- determinism and quality ----

TEST_F(CompactTest, SameIndexForEveryThreadCount) {
  std::uint64_t expected = 0;
  // Thread count 0 runs first and sets the digest that 1, 2 and 7 threads must reproduce.
  for (std::size_t threads : {0, 1, 2, 7}) {
    SCOPED_TRACE(threads);
    korvane_index* h = base();
    // Removes every third id, 200 in all, leaving 400.
    for (std::uint64_t i = 0; i < c_base; i += 3)
      ASSERT_EQ(korvane_index_remove(h, c_first_id + i), 0);
    ASSERT_EQ(korvane_index_compact(h, threads), 0);
    const std::uint64_t d = testdigest::digest(h->index);
    if (threads == 0) expected = d;
    EXPECT_EQ(d, expected);
    korvane_index_destroy(h);
  }
}

// Recall@10 at m = 12 against brute force over the live vectors: after
// removing 40 % and compacting, beside a fresh build of the same vectors.
TEST_F(CompactTest, RecallMatchesAFreshBuildOfTheLiveVectors) {
  korvane_index* h = base();
  std::vector<std::uint64_t> order(c_base);
  for (std::size_t i = 0; i < c_base; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
  std::vector<bool> gone(c_base, false);
  // 600 * 2 / 5 = 240 vectors removed, leaving 360.
  for (std::size_t i = 0; i < c_base * 2 / 5; ++i) {
    gone[order[i]] = true;
    ASSERT_EQ(korvane_index_remove(h, c_first_id + order[i]), 0);
  }
  ASSERT_EQ(korvane_index_compact(h, 2), 0);

  std::vector<float> live_data;
  std::vector<std::uint64_t> live_ids;
  for (std::size_t i = 0; i < c_base; ++i) {
    if (gone[i]) continue;
    live_ids.push_back(c_first_id + i);
    live_data.insert(live_data.end(), shared->vec(i), shared->vec(i) + c_dim);
  }
  korvane_index* fresh =
      new korvane_index{testsupport::emptyIndex(h->index.rotation(), RerankStore::sq8, 40), {}};
  ASSERT_EQ(korvane_index_add_batch(fresh, live_ids.data(), live_data.data(), live_ids.size(), 2),
            0);

  auto recall = [&](const korvane_index* x) {
    korvane_context* ctx = korvane_context_create(x, 12);
    std::size_t hits = 0, total = 0;
    for (std::size_t q = 0; q < shared->queries.size() / c_dim; ++q) {
      // bruteForce returns positions in live_data, which live_ids maps back to user ids.
      const auto truth = testdata::bruteForce(live_data, shared->query(q), 10);
      std::uint64_t ids[10];
      float scores[10];
      const std::size_t n = korvane_search(x, ctx, shared->query(q), 10, ids, scores);
      for (std::size_t i = 0; i < n; ++i) {
        hits += std::any_of(truth.begin(), truth.end(),
                            [&](std::uint64_t t) { return live_ids[t] == ids[i]; });
      }
      // Adds 10 per query whatever n is, so missing results count as misses; 24 queries give a
      // total of 240.
      total += 10;
    }
    korvane_context_destroy(ctx);
    return double(hits) / double(total);
  };
  const double compacted = recall(h), built = recall(fresh);
  std::printf("recall@10 at m = 12: compacted %.4f, fresh build %.4f\n", compacted, built);
  EXPECT_GE(compacted, 0.85);
  // The compacted index may trail the fresh build by at most 0.03.
  EXPECT_GE(compacted, built - 0.03);
  korvane_index_destroy(fresh);
  korvane_index_destroy(h);
}

// ---- the interface ----

TEST_F(CompactTest, StatsFillWhatTheCallersSizeCovers) {
  korvane_index* h = base();
  // Removes ids 1001, 1002 and 1003.
  for (std::uint64_t id : {1001, 1002, 1003}) ASSERT_EQ(korvane_index_remove(h, id), 0);
  const korvane_stats all = statsOf(h);
  EXPECT_EQ(all.live_count, c_base - 3);
  EXPECT_EQ(all.removed_count, 3u);
  // Payload and sq8 record, at least one graph record each.
  EXPECT_GE(all.removed_bytes, 3 * (sizeof(TurboQuantPayload) + c_dim + 4 + sizeof(BitVector)));
  EXPECT_EQ(all.memory_bytes, korvane_index_memory_bytes(h));
  EXPECT_EQ(all.layer_count, h->index.routing().layerCount());

  struct Row {
    std::size_t size;
    int code;
    // This gives the number of leading size_t fields expected after size.
    std::size_t fields;  // leading size_t fields written after `size`
  };
  const Row rows[] = {
      {0, -1, 0},
      {sizeof(std::size_t), -1, 0},
      {2 * sizeof(std::size_t) - 1, -1, 0},
      {2 * sizeof(std::size_t), 0, 1},
      {4 * sizeof(std::size_t) + 3, 0, 3},
      {sizeof(korvane_stats), 0, 6},
      {sizeof(korvane_stats) + 64, 0, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // The 0xdead sentinel shows which fields the call wrote; raw[0] carries the caller's size, and
    // the cast relies on the struct being laid out as size_t fields.
    std::size_t raw[16];
    std::fill(std::begin(raw), std::end(raw), std::size_t{0xdead});
    raw[0] = row.size;
    EXPECT_EQ(korvane_index_stats(h, reinterpret_cast<korvane_stats*>(raw)), row.code);
    const std::size_t want[] = {all.live_count,    all.record_count, all.removed_count,
                                all.removed_bytes, all.memory_bytes, all.layer_count};
    // Fields are checked in the order of want. For example, a size of 4 * sizeof(size_t) + 3
    // covers size plus three whole fields, so three are written and the partial fourth is left
    // untouched; a size below size plus one field is refused with -1.
    for (std::size_t f = 0; f < 15; ++f) {
      EXPECT_EQ(raw[1 + f], f < row.fields ? want[f] : std::size_t{0xdead}) << "field " << f;
    }
  }
  korvane_index_destroy(h);
}

TEST_F(CompactTest, NullArgumentsAreRefused) {
  // A null handle fails with -1, sets an invalid-argument code and puts the function name in the
  // message.
  EXPECT_EQ(korvane_index_compact(nullptr, 2), -1);
  EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(korvane_last_error()).find("korvane_index_compact"), std::string::npos);
  korvane_stats s{};
  s.size = sizeof s;
  EXPECT_EQ(korvane_index_stats(nullptr, &s), -1);
  EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
  korvane_index* h = base();
  EXPECT_EQ(korvane_index_stats(h, nullptr), -1);
  // A size of 1 does not even cover the size field itself, so it is refused.
  s.size = 1;
  EXPECT_EQ(korvane_index_stats(h, &s), -1);
  EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
  korvane_index_destroy(h);
}

// An index whose store is fp32 moves its full-precision records, and one
// without a store has none to move.
TEST_F(CompactTest, OtherStoresMoveTheirRecords) {
  for (RerankStore store : {RerankStore::fp32, RerankStore::none}) {
    SCOPED_TRACE(int(store));
    korvane_index* h =
        new korvane_index{testsupport::emptyIndex(testsupport::sharedRotation(), store, 40), {}};
    std::vector<std::uint64_t> ids(60);
    // Uses ids 50 to 109 over the first 60 rows of data.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 50 + i;
    ASSERT_EQ(korvane_index_add_batch(h, ids.data(), shared->data.data(), ids.size(), 1), 0);
    std::map<std::uint64_t, std::vector<float>> originals;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (store == RerankStore::fp32) {
        // Full-precision originals are read by position before compaction and looked up by user id
        // afterwards.
        originals[ids[i]].assign(h->index.original(i), h->index.original(i) + c_dim);
      }
      // Removes i = 1, 5, …, 57, which is 15 vectors, so 45 remain.
      if (i % 4 == 1) {
        ASSERT_EQ(korvane_index_remove(h, ids[i]), 0);
      }
    }
    const Answers exhaustive = filteredAnswers(h, *shared);
    ASSERT_EQ(korvane_index_compact(h, 3), 0);
    EXPECT_EQ(filteredAnswers(h, *shared), exhaustive);
    // Compaction must keep the store kind, both as reported through the C interface and as used by
    // the index.
    EXPECT_EQ(korvane_index_store(h), int(store));
    EXPECT_EQ(h->index.effectiveStore(), store);
    EXPECT_EQ(h->index.payloadCount(), 45u);
    for (std::size_t i = 0; i < h->index.payloadCount() && store == RerankStore::fp32; ++i) {
      // After compaction, position i is matched to its original through the user id stored at that
      // position.
      const auto& want = originals[h->index.payloads().id(i)];
      EXPECT_EQ(
          std::memcmp(want.data(), h->index.original(i), c_dim * sizeof(float)),
          0);
    }
    korvane_index_destroy(h);
  }
}

}  // namespace
}  // namespace korvane
