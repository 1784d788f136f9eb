// Routing graph benchmarks: Hamming distance, insertion throughput and
// routed-search latency on clustered routing codes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace korvane {
namespace {

BitVector randomCode(std::mt19937_64& rng) {
  BitVector v;
  for (auto& w : v.words) w = rng();
  return v;
}

// Clustered codes: random centres, each member flips every bit of its
// centre with probability 0.15 (uniform random codes have no meaningful
// neighbours).
std::vector<BitVector> clusteredCodes(std::size_t n, std::size_t clusters, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BitVector> centres;
  for (std::size_t c = 0; c < clusters; ++c) centres.push_back(randomCode(rng));
  constexpr std::uint64_t c_flip = 9830;  // 0.15 * 65536
  std::vector<BitVector> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    BitVector v = centres[rng() % clusters];
    for (auto& w : v.words) {
      std::uint64_t mask = 0;
      for (int b = 0; b < 64; b += 4) {
        const std::uint64_t r = rng();
        for (int q = 0; q < 4; ++q) {
          if (((r >> (16 * q)) & 0xFFFF) < c_flip) mask |= std::uint64_t{1} << (b + q);
        }
      }
      w ^= mask;
    }
    out.push_back(v);
  }
  return out;
}

constexpr std::size_t c_clusters_per_20k = 500;

std::size_t clustersFor(std::size_t n) { return std::max<std::size_t>(1, n * c_clusters_per_20k / 20'000); }

// A working set of 256 codes (96 KiB), so pairs come from L2 mostly.
template <std::uint32_t (*Distance)(std::size_t, const std::uint64_t*, const std::uint64_t*)>
void BM_Distance(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<BitVector> codes;
  for (int i = 0; i < 256; ++i) codes.push_back(randomCode(rng));
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    sum += Distance(BitVector::c_words, codes[i & 255].words.data(),
                    codes[(i * 7 + 3) & 255].words.data());
    ++i;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// The kernel every traversal uses, and the word-by-word popcount it is
// checked against.
BENCHMARK(BM_Distance<hammingDistance>)->Name("BM_Distance");
BENCHMARK(BM_Distance<hammingDistanceScalar>)->Name("BM_DistanceScalar");

// Builds a graph of `n` nodes with the given breadth; reports inserts/s and
// distance evaluations of the insertion searches per insert.
void BM_Insert(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto ef = static_cast<std::size_t>(state.range(1));
  const std::vector<BitVector> codes = clusteredCodes(n, clustersFor(n), 42);
  double seconds = 0;
  std::size_t evaluated = 0;
  for (auto _ : state) {
    RoutingGraph g = RoutingGraph::init(ef);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (!g.insert(i, codes[i])) {
        state.SkipWithError("insert failed");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    evaluated += g.buildScratch().stats().nodes_evaluated;
    benchmark::DoNotOptimize(g.entryId());
  }
  const double inserts = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["inserts_per_s"] = inserts / seconds;
  state.counters["us_per_insert"] = seconds * 1e6 / inserts;
  state.counters["search_evals_per_insert"] = static_cast<double>(evaluated) / inserts;
}
BENCHMARK(BM_Insert)
    ->Args({20'000, 64})
    ->Args({20'000, 200})
    ->Args({100'000, 64})
    ->Args({100'000, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One 20k graph (ef_construction 64) shared by the route benchmarks.
const std::pair<RoutingGraph, std::vector<BitVector>>& routeFixture() {
  static const auto* fixture = [] {
    const std::vector<BitVector> codes = clusteredCodes(20'000 + 1000, 500, 7);
    RoutingGraph g = RoutingGraph::init(64);
    for (std::size_t i = 0; i < 20'000; ++i) {
      if (!g.insert(i, codes[i])) std::abort();
    }
    // The last 1000 codes are queries from the same clusters, not copies.
    std::vector<BitVector> queries(codes.begin() + 20'000, codes.end());
    return new std::pair<RoutingGraph, std::vector<BitVector>>(std::move(g), std::move(queries));
  }();
  return *fixture;
}

void BM_Route(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto& [graph, queries] = routeFixture();
  TraversalScratch scratch;
  if (!scratch.ensureCapacity(graph.nodeCount(), m)) {
    state.SkipWithError("scratch");
    return;
  }
  std::size_t q = 0;
  std::size_t evaluated = 0;
  for (auto _ : state) {
    const auto found = graph.route(queries[q % queries.size()], m, scratch);
    benchmark::DoNotOptimize(found.data());
    evaluated += scratch.stats().nodes_evaluated;
    ++q;
  }
  state.counters["nodes_evaluated"] =
      benchmark::Counter(static_cast<double>(evaluated), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Route)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// The same searches (m = 64) with a scratch sized for graphs of 20,000 to
// 1,000,000 nodes: what a search costs beyond its walk as the index grows.
// With visit marks cleared per search this grew with the node count; with
// epoch marks it should not.
void BM_RouteScratchFor(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const auto& [graph, queries] = routeFixture();
  TraversalScratch scratch;
  if (!scratch.ensureCapacity(std::max(nodes, graph.nodeCount()), 64)) {
    state.SkipWithError("scratch");
    return;
  }
  std::size_t q = 0;
  for (auto _ : state) {
    const auto found = graph.route(queries[q % queries.size()], 64, scratch);
    benchmark::DoNotOptimize(found.data());
    ++q;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RouteScratchFor)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// Searches (m = 64) on one thread while another inserts into the same graph
// at full speed, against the same searches with the writer idle. Arg 0: no
// writer; arg 1: a writer. Each run starts from a copy of the 20k graph
// (codes inserted again in the same order) and lets the writer add up to
// 200,000 more nodes from the same clusters; the search thread takes a view
// per query and grows its scratch when the view outgrows it, as a reader
// beside a writer must. Reports searches/s and the writer's inserts/s while
// the searches ran.
void BM_RouteWithWriter(benchmark::State& state) {
  const bool writing = state.range(0) != 0;
  constexpr std::size_t c_base = 20'000;
  constexpr std::size_t c_extra = 200'000;
  static const std::vector<BitVector> codes = clusteredCodes(c_base + c_extra, 5500, 11);
  const auto& queries = routeFixture().second;
  RoutingGraph graph = RoutingGraph::init(64);
  for (std::size_t i = 0; i < c_base; ++i) {
    if (!graph.insert(i, codes[i])) std::abort();
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> inserted{0};
  std::thread writer;
  if (writing) {
    writer = std::thread([&] {
      for (std::size_t i = c_base; i < codes.size() && !stop.load(std::memory_order_relaxed); ++i) {
        if (!graph.insert(i, codes[i])) std::abort();
        inserted.store(i + 1 - c_base, std::memory_order_relaxed);
      }
    });
  }
  TraversalScratch scratch;
  std::size_t q = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const GraphView view = graph.view();
    if (!scratch.fits(view.node_count, 64) &&
        !scratch.ensureCapacity(view.node_count + view.node_count / 2, 64)) {
      std::abort();
    }
    const auto found = graph.route(queries[q % queries.size()], 64, scratch, view);
    benchmark::DoNotOptimize(found.data());
    ++q;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t added = inserted.load(std::memory_order_relaxed);
  stop.store(true, std::memory_order_relaxed);
  if (writer.joinable()) writer.join();
  state.counters["searches_per_s"] = static_cast<double>(state.iterations()) / seconds;
  state.counters["writer_inserts_per_s"] = static_cast<double>(added) / seconds;
  state.counters["nodes_at_end"] = static_cast<double>(graph.nodeCount());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RouteWithWriter)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
