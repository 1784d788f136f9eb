// The routing graph with one writer inserting while other threads search
// it. Built and run under ThreadSanitizer in CI (make test-tsan); the checks
// below hold in every build: each list a reader copies is one the writer
// wrote, each result is a node that existed when the search began with the
// distance its code gives, and the graph the writer builds is the one it
// builds alone.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Clustered codes: members flip each bit of a random centre with
// probability 1/8, so that neighbourhoods mean something.
std::vector<BitVector> clusteredCodes(std::size_t n, std::size_t clusters, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BitVector> centres(clusters);
  for (BitVector& c : centres) {
    for (std::uint64_t& w : c.words) w = rng();
  }
  std::vector<BitVector> out(n);
  for (BitVector& v : out) {
    v = centres[rng() % clusters];
    for (std::uint64_t& w : v.words) w ^= rng() & rng() & rng();
  }
  return out;
}

// The level of node i: drawn from the graph's generator, except that a few
// nodes are forced above the current top so that new layers and entry
// points appear while readers walk.
std::size_t levelFor(std::size_t i, RoutingGraph& g) {
  if (i > 0 && i % 250 == 0) return std::min(g.layerCount(), c_max_level);
  return g.drawLevel();
}

// Inserts codes[0 .. n) in order: the first half one at a time, the rest in
// chunks planned against the graph as each chunk begins and then committed,
// as batch insertion does. After each insertion returns, `done` holds the
// node count (release).
void build(RoutingGraph& g, const std::vector<BitVector>& codes, std::atomic<std::size_t>& done) {
  TraversalScratch scratch;
  const std::size_t n = codes.size();
  std::size_t i = 0;
  for (; i < n / 2; ++i) {
    ASSERT_TRUE(g.insertWithLevel(i, codes[i], levelFor(i, g)));
    done.store(i + 1, std::memory_order_release);
  }
  constexpr std::size_t c_chunk = 16;
  while (i < n) {
    const std::size_t len = std::min(c_chunk, n - i);
    ASSERT_TRUE(g.prepareScratch(scratch));
    std::vector<std::size_t> levels;
    std::vector<InsertPlan> plans;
    for (std::size_t k = 0; k < len; ++k) {
      levels.push_back(levelFor(i + k, g));
      plans.push_back(g.planInsert(codes[i + k], levels.back(), scratch));
    }
    for (std::size_t k = 0; k < len; ++k, ++i) {
      if (plans[k].planned) {
        ASSERT_TRUE(g.commitPlanned(i, codes[i], plans[k]));
      } else {
        ASSERT_TRUE(g.insertWithLevel(i, codes[i], levels[k]));
      }
      done.store(i + 1, std::memory_order_release);
    }
  }
}

// Every record of every layer, in slot order: equal for equal graphs.
std::vector<std::uint64_t> flatten(const RoutingGraph& g) {
  std::vector<std::uint64_t> out{g.nodeCount(), g.entryId(), g.layerCount()};
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    const Layer& layer = g.layer(l);
    out.push_back(layer.size());
    for (std::size_t s = 0; s < layer.size(); ++s) {
      out.push_back(layer.idAt(s));
      out.insert(out.end(), layer.codeWordsAt(s), layer.codeWordsAt(s) + layer.code_words);
      const auto nb = layer.links[s].neighbors();
      out.push_back(nb.size());
      out.insert(out.end(), nb.begin(), nb.end());
    }
  }
  return out;
}

bool allowsEven(const void*, std::uint64_t node) noexcept { return node % 2 == 0; }

// What one reader found wrong, as text (empty when nothing was).
struct ReaderReport {
  std::size_t searches = 0;
  std::size_t results = 0;
  std::string first_fault;
  void fault(const std::string& what) {
    if (first_fault.empty()) first_fault = what;
  }
};

// Searches `g` until `stop`, checking each answer against the codes:
// ids below the count of the view the search used, distinct, distances
// equal to the Hamming distance of the query to the node's code, in
// ascending order; filtered searches return allowed nodes only. A view is
// never older than the last insertion that had returned before it was
// taken.
void read(const RoutingGraph& g, const std::vector<BitVector>& codes,
          const std::vector<BitVector>& queries, const std::atomic<std::size_t>& done,
          const std::atomic<bool>& stop, std::size_t seed, ReaderReport& report) {
  TraversalScratch scratch;
  std::mt19937_64 rng(seed);
  const NodeFilter even{allowsEven, nullptr};
  while (!stop.load(std::memory_order_acquire)) {
    const std::size_t returned = done.load(std::memory_order_acquire);
    const GraphView v = g.view();
    if (v.node_count < returned) report.fault("a view older than a returned insertion");
    const std::size_t m = 1 + rng() % 48;
    if (!scratch.fits(v.node_count, std::min(m, v.node_count))) {
      // Headroom, so that a growing graph does not cost a reallocation
      // per search.
      ASSERT_TRUE(scratch.ensureCapacity(2 * v.node_count + 64, 48));
    }
    const BitVector& q = queries[rng() % queries.size()];
    const bool filtered = rng() % 4 == 0;
    const std::span<const Candidate> found =
        filtered ? g.routeFiltered(q, m, even, scratch, v) : g.route(q, m, scratch, v);
    ++report.searches;
    report.results += found.size();
    if (!filtered && v.node_count > 0 && v.layer_count > 0 && found.empty()) {
      report.fault("no result");
    }
    if (found.size() > std::min(m, v.node_count)) report.fault("too many results");
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < found.size(); ++r) {
      const Candidate& c = found[r];
      if (c.id >= v.node_count) {
        report.fault("result " + std::to_string(c.id) + " beyond the view's " +
                     std::to_string(v.node_count) + " nodes");
        continue;
      }
      if (c.dist != q.distance(codes[c.id])) report.fault("wrong distance");
      if (r > 0 && c.dist < found[r - 1].dist) report.fault("results out of order");
      if (filtered && c.id % 2 != 0) report.fault("a filtered search returned a refused node");
      ids.push_back(c.id);
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) report.fault("a repeated result");
  }
}

TEST(ConcurrentGraph, SearchesWhileOneWriterInserts) {
  constexpr std::size_t c_nodes = 1000;
  constexpr std::size_t c_readers = 4;
  const std::vector<BitVector> codes = clusteredCodes(c_nodes, 40, 17);
  const std::vector<BitVector> queries = clusteredCodes(200, 40, 18);

  RoutingGraph g = RoutingGraph::init(32);
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> started{0};
  std::vector<ReaderReport> reports(c_readers);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < c_readers; ++t) {
    readers.emplace_back([&, t] {
      started.fetch_add(1, std::memory_order_relaxed);
      read(g, codes, queries, done, stop, 100 + t, reports[t]);
    });
  }
  // The readers are running (on an empty graph at first) before the writer
  // begins, so that their searches overlap its insertions.
  while (started.load(std::memory_order_relaxed) < c_readers) std::this_thread::yield();
  build(g, codes, done);
  // A last round against the finished graph, then stop.
  stop.store(true, std::memory_order_release);
  for (std::thread& r : readers) r.join();

  std::size_t searches = 0;
  for (std::size_t t = 0; t < c_readers; ++t) {
    SCOPED_TRACE("reader " + std::to_string(t));
    EXPECT_EQ(reports[t].first_fault, "");
    searches += reports[t].searches;
  }
  EXPECT_GT(searches, 0u);
  ASSERT_TRUE(g.checkInvariants());
  EXPECT_GE(g.layerCount(), 4u) << "new tops appeared during the run";

  // The same calls alone build the same graph: readers change nothing.
  RoutingGraph alone = RoutingGraph::init(32);
  std::atomic<std::size_t> unused{0};
  build(alone, codes, unused);
  EXPECT_EQ(flatten(alone), flatten(g));
}

// A list rewritten while readers copy it: each copy must be a whole list
// the writer stored. Version k of the list is count 1 + k % 32 entries, all
// equal to k: a copy that mixes two versions has unequal entries or a count
// that does not match them.
TEST(ConcurrentGraph, ReadersCopyWholeLists) {
  Layer layer = Layer::empty(true, BitVector::c_words);
  ASSERT_TRUE(layer.addNode(GraphNode::fresh(0, BitVector{})));
  constexpr int c_readers = 3;
  // Copies that saw a version other than the reader's previous one: the
  // writer keeps going until there are this many, so that reads and
  // rewrites interleave whatever the scheduler does.
#if defined(__SANITIZE_THREAD__)
  // Enough for the race detector, which slows every access.
  constexpr std::size_t c_changes = 1'000;
#else
  constexpr std::size_t c_changes = 20'000;
#endif
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<std::size_t> torn{0};
  std::atomic<std::size_t> changes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < c_readers; ++t) {
    readers.emplace_back([&] {
      started.fetch_add(1, std::memory_order_relaxed);
      NodeLinks copy;
      std::uint32_t last = 0;
      while (!stop.load(std::memory_order_acquire)) {
        layer.readLinks(0, copy);
        if (copy.count == 0) continue;  // the fresh record
        const std::uint32_t k = copy.ids[0];
        bool whole = copy.count == 1 + k % 32;
        for (std::uint32_t e = 0; e < copy.count; ++e) whole = whole && copy.ids[e] == k;
        if (!whole) torn.fetch_add(1, std::memory_order_relaxed);
        if (k != last) changes.fetch_add(1, std::memory_order_relaxed);
        last = k;
      }
    });
  }
  while (started.load(std::memory_order_relaxed) < c_readers) std::this_thread::yield();
  std::uint32_t k = 1;
  for (; changes.load(std::memory_order_relaxed) < c_changes && k < 100'000'000; ++k) {
    NodeLinks list{};
    list.count = 1 + k % 32;
    std::fill_n(list.ids.begin(), list.count, k);
    layer.writeLinks(0, list);
  }
  stop.store(true, std::memory_order_release);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GE(changes.load(), c_changes);
  EXPECT_EQ(layer.links[0].count, 1 + (k - 1) % 32);
}

}  // namespace
}  // namespace korvane
