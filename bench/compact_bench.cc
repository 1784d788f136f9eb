// How compaction rebuilds the graph, measured: on one index with a share of
// its vectors removed, the graph of the kept vectors made two ways from the
// stored routing codes alone —
//   repair:  RoutingGraph::compacted, which keeps every list that names no
//            removed node and reconnects the others through the removed
//            node's own neighbours (what korvane_index_compact does);
//   rebuild: a new graph, every kept node inserted again with its level, in
//            order, by insertWithLevel —
// beside a fresh build of the kept vectors from the original floats
// (korvane_index_add_batch) and the index before compaction. For each:
// the time, recall@10 against brute force and single-query q/s at fixed m.
//
//   compact_bench [--n 20000] [--removed 0.2] [--queries 200] [--threads 2] [--m 64]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/c_api.h"
#include "codes/dot.h"
#include "index/index.h"
#include "support/rotation.h"
#include "support/test_data.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using korvane::c_dim;

// The k best of the kept vectors for each query, by the float inner product.
std::vector<std::vector<std::uint64_t>> truth(const std::vector<float>& data,
                                              const std::vector<std::uint64_t>& kept,
                                              const std::vector<float>& queries, std::size_t nq,
                                              std::size_t k) {
  std::vector<std::vector<std::uint64_t>> out(nq);
  std::vector<std::pair<float, std::uint64_t>> scored(kept.size());
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      scored[i] = {korvane::dot(&queries[q * c_dim], &data[kept[i] * c_dim], c_dim), kept[i]};
    }
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(k), scored.end(),
                      [](auto& a, auto& b) { return a.first > b.first; });
    for (std::size_t r = 0; r < k; ++r) out[q].push_back(scored[r].second);
  }
  return out;
}

struct Quality {
  double recall = 0;
  double qps = 0;
};

Quality measure(const korvane_index* h, const std::vector<float>& queries, std::size_t nq,
                const std::vector<std::vector<std::uint64_t>>& want, std::size_t m) {
  constexpr std::size_t k = 10;
  korvane_context* ctx = korvane_context_create(h, m);
  std::uint64_t ids[k];
  float scores[k];
  std::size_t hits = 0;
  // Twice: the first pass warms the caches, the second is timed.
  double seconds = 0;
  for (int pass = 0; pass < 2; ++pass) {
    hits = 0;
    const auto t0 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      const std::size_t n = korvane_search(h, ctx, &queries[q * c_dim], k, ids, scores);
      for (std::size_t i = 0; i < n; ++i) {
        hits += std::count(want[q].begin(), want[q].end(), ids[i]) > 0;
      }
    }
    seconds = since(t0);
  }
  korvane_context_destroy(ctx);
  return {double(hits) / double(nq * k), double(nq) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20000, nq = 200, threads = 2, m = 64;
  double removed_share = 0.2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) break;
    if (a == "--n")
      n = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--queries")
      nq = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--threads")
      threads = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--m")
      m = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--removed")
      removed_share = std::strtod(argv[++i], nullptr);
  }
  std::printf("%zu clustered vectors, %.0f %% removed, %zu queries, m = %zu, %zu threads\n", n,
              100 * removed_share, nq, m, threads);
  const auto data = testdata::clustered(n, 42, 0, 100);
  const auto queries = testdata::clustered(nq, 42, 1, 100);

  korvane_index* h = korvane_index_create(64, 42);
  std::vector<std::uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  auto t0 = Clock::now();
  if (korvane_index_add_batch(h, ids.data(), data.data(), n, threads) != 0) std::abort();
  const double first_build = since(t0);

  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> order = ids;
  std::shuffle(order.begin(), order.end(), rng);
  const std::size_t removed = std::size_t(removed_share * double(n));
  for (std::size_t i = 0; i < removed; ++i) {
    if (korvane_index_remove(h, order[i]) != 0) std::abort();
  }
  std::vector<std::uint64_t> kept;
  for (std::uint64_t id = 0; id < n; ++id) {
    if (korvane_index_contains(h, id)) kept.push_back(id);
  }
  const auto want = truth(data, kept, queries, nq, 10);

  std::printf("\n%-34s %10s %10s %10s\n", "", "seconds", "recall@10", "q/s");
  auto row = [&](const char* name, double seconds, const Quality* q) {
    if (q == nullptr) {
      std::printf("%-34s %10.3f %10s %10s\n", name, seconds, "-", "-");
    } else {
      std::printf("%-34s %10.3f %10.4f %10.0f\n", name, seconds, q->recall, q->qps);
    }
  };
  auto quality = [&](const korvane_index* x) { return measure(x, queries, nq, want, m); };
  const Quality before = quality(h);
  row("before compaction (first build)", first_build, &before);

  // Graph only, both ways, from the same index.
  const korvane::Index& index = h->index;
  const korvane::RoutingGraph& graph = index.routing();
  const korvane::BitSet removed_bits = *index.tombstones().bits(index.payloadCount());
  t0 = Clock::now();
  auto repaired1 = graph.compacted(removed_bits, 1);
  const double repair1 = since(t0);
  t0 = Clock::now();
  auto repaired = graph.compacted(removed_bits, threads);
  const double repair_t = since(t0);
  if (!repaired1 || !repaired) std::abort();

  std::vector<std::size_t> level(graph.nodeCount(), 0);
  for (std::size_t l = 1; l < graph.layerCount(); ++l) {
    for (std::size_t s = 0; s < graph.layer(l).size(); ++s) level[graph.layer(l).idAt(s)] = l;
  }
  t0 = Clock::now();
  korvane::RoutingGraph rebuilt = korvane::RoutingGraph::init(graph.efConstruction());
  std::uint64_t next = 0;
  for (std::uint64_t old = 0; old < graph.nodeCount(); ++old) {
    if (index.isDeleted(old)) continue;
    if (!rebuilt.insertWithLevel(next++, graph.layer(0).codeAt(old), level[old])) std::abort();
  }
  const double rebuild1 = since(t0);

  // The whole compaction (records and graph), then the rebuilt graph in a
  // copy of the compacted index.
  t0 = Clock::now();
  if (korvane_index_compact(h, threads) != 0) std::abort();
  const double compact_t = since(t0);
  korvane::IndexParts parts;
  parts.rotation = std::move(*index.rotation().copy());
  parts.payloads = korvane::PayloadStore(index.width());
  if (!parts.payloads.reserveMore(index.payloadCount())) std::abort();
  for (std::size_t i = 0; i < index.payloadCount(); ++i) {
    parts.payloads.appendReserved(index.payloads().id(i), index.payloads().record(i));
  }
  parts.routing = std::move(rebuilt);
  for (std::size_t i = 0; i < index.payloadCount(); ++i) {
    parts.sq8_codes.insert(parts.sq8_codes.end(), index.sq8().codes(i),
                           index.sq8().codes(i) + index.width());
    parts.sq8_scales.push_back(index.sq8().scale(i));
  }
  parts.rerank_store = korvane::RerankStore::sq8;
  korvane_index* rebuilt_h =
      new korvane_index{std::move(*korvane::Index::assemble(std::move(parts))), {}};

  // A fresh build of the kept vectors, in their order.
  std::vector<float> kept_data(kept.size() * c_dim);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::copy_n(&data[kept[i] * c_dim], c_dim, &kept_data[i * c_dim]);
  }
  korvane_index* fresh = korvane_index_create(64, 42);
  t0 = Clock::now();
  if (korvane_index_add_batch(fresh, kept.data(), kept_data.data(), kept.size(), threads) != 0) {
    std::abort();
  }
  const double fresh_t = since(t0);

  const Quality compacted = quality(h), rebuilt_q = quality(rebuilt_h), fresh_q = quality(fresh);
  row("repair, graph only, 1 thread", repair1, nullptr);
  row("repair, graph only, threads", repair_t, nullptr);
  row("rebuild, graph only, 1 thread", rebuild1, nullptr);
  row("korvane_index_compact (repair)", compact_t, &compacted);
  row("rebuilt graph", rebuild1, &rebuilt_q);
  row("fresh build of the kept vectors", fresh_t, &fresh_q);
  std::printf("\ncompaction / fresh build: %.3f; rebuild / repair (1 thread): %.1f\n",
              compact_t / fresh_t, rebuild1 / repair1);
  korvane_index_destroy(fresh);
  korvane_index_destroy(rebuilt_h);
  korvane_index_destroy(h);
  return 0;
}
