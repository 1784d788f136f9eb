// End-to-end figures on generated clustered data (unit vectors, 3072
// dimensions), measured side by side in one run:
//  - insertion throughput: a loop of korvane_index_add versus
//    korvane_index_add_batch with 1 and 2 threads;
//  - where the time of a batch insertion goes (rotation, encoding,
//    planning, commit);
//  - search throughput: a loop of korvane_search versus korvane_search_batch
//    with 1 and 2 threads, at m = 64 and 256;
//  - where the time of one query goes (rotation, score table, routing,
//    payload scoring, reranking).
//
//   index_bench [--n N] [--queries Q] [--skip-single-insert]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_data.h"
#include "api/c_api.h"
#include "index/index.h"

namespace {

using Clock = std::chrono::steady_clock;
// Seconds elapsed since `t`, as a double, on the steady clock, so wall-clock adjustments cannot
// distort an interval.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using korvane::c_dim;

// Creates a fresh index with the same arguments as the single-insert loop in main and gives the
// vectors ids 0 to n-1. Only the add_batch call is timed. The caller owns the returned handle and
// must destroy it. A nonzero return from add_batch aborts the run.
korvane_index* buildBatch(const std::vector<float>& data, std::size_t n, std::size_t threads,
                          double* seconds) {
  korvane_index* h = korvane_index_create(64, 42);
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i;
  const auto t0 = Clock::now();
  if (korvane_index_add_batch(h, ids.data(), data.data(), n, threads) != 0) std::abort();
  *seconds = since(t0);
  return h;
}

// The phases of a batch insertion, timed separately for one chunk of up to
// 1024 vectors appended to `h` (single-threaded, so the shares are those of
// the work, before it is spread over threads).
void batchPhases(korvane_index* h, const std::vector<float>& data, std::size_t first,
                 std::size_t count) {
  using namespace korvane;
  // Reaches through the C handle into the C++ index, so each phase can be driven and timed on its
  // own.
  const Index& index = h->index;
  std::vector<float> rotated(count * c_dim);
  auto t0 = Clock::now();
  index.rotation().applyBatch(data.data() + first * c_dim, c_dim, count, rotated.data(), c_dim);
  const double rot = since(t0);
  std::vector<TurboQuantPayload> payloads(count);
  std::vector<BitVector> bits(count);
  t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // These payloads and bit vectors are thrown away; they only time the encoding. The empty shift
    // and scale spans match the uncalibrated case of BM_Encode.
    payloads[i] = TurboQuantPayload::encodeWithCalibration(i, &rotated[i * c_dim], {}, {});
    bits[i] = BitVector::fromF32(&rotated[i * c_dim]);
  }
  const double enc = since(t0);
  TraversalScratch scratch;
  // The scratch is prepared once and reused for every plan, so allocation stays out of the
  // planning time.
  if (!index.routing().prepareScratch(scratch)) std::abort();
  std::vector<InsertPlan> plans(count);
  t0 = Clock::now();
  // No plan is committed, so every plan is made against the same graph.
  for (std::size_t i = 0; i < count; ++i) plans[i] = index.routing().planInsert(bits[i], 0, scratch);
  const double plan = since(t0);
  // The commit: the batch call's total minus the parallel phases is what
  // runs serially; measure it directly by committing the plans.
  std::vector<std::uint64_t> ids(count);
  // Offset ids keep these vectors from colliding with the ids 0 to n-1 already in the index.
  for (std::size_t i = 0; i < count; ++i) ids[i] = 1'000'000'000 + i;
  t0 = Clock::now();
  // This call redoes rotation, encoding and planning, then commits, so the vectors really are
  // added to `h`.
  if (korvane_index_add_batch(h, ids.data(), data.data() + first * c_dim, count, 1) != 0) std::abort();
  const double whole = since(t0);
  // Clamped because timing noise can push the difference below zero. Example: whole 120 ms,
  // rotation 40, encoding 30, planning 35 gives a commit of 15 ms.
  const double commit = std::max(0.0, whole - rot - enc - plan);
  // Equals `whole` unless the clamp applied, so the four shares always sum to 100 %.
  const double total = rot + enc + plan + commit;
  std::printf("\nbatch insertion of %zu vectors into %zu, single-threaded phases:\n", count,
              first);
  std::printf("  rotation %7.1f ms (%4.1f %%)\n", rot * 1e3, 100 * rot / total);
  std::printf("  encoding %7.1f ms (%4.1f %%)\n", enc * 1e3, 100 * enc / total);
  std::printf("  planning %7.1f ms (%4.1f %%)\n", plan * 1e3, 100 * plan / total);
  std::printf("  commit   %7.1f ms (%4.1f %%)  (serial)\n", commit * 1e3, 100 * commit / total);
}

void querySplit(korvane_index* h, const std::vector<float>& queries, std::size_t nq,
                std::size_t m) {
  using namespace korvane;
  const Index& index = h->index;
  // The context provides the buffer that receives the rotated query, which later steps reuse.
  auto ctx = SearchContext::init(index, m);
  std::vector<float> dq(c_dim), lut(c_dim * 8);
  double rot = 0, table = 0, route = 0, score = 0, rerank = 0;
  // Payload scoring keeps at most min(40, m) candidates for reranking, and reranking keeps the
  // final 10. With m = 64 or m = 256, 40 candidates are reranked either way.
  std::vector<SearchResult> pool(std::min<std::size_t>(40, m)), out(10);
  // Sized for m candidates, the count passed to route.
  std::vector<const std::uint8_t*> ps(m);
  std::vector<float> scores(m);
  TraversalScratch scratch;
  // Capacity is reserved once before the loop, so no allocation falls inside the timed routing.
  if (!scratch.ensureCapacity(index.routing().nodeCount(), m)) std::abort();
  for (std::size_t q = 0; q < nq; ++q) {
    auto t0 = Clock::now();
    index.rotation().apply(&queries[q * c_dim], ctx->rotatedQuery());
    auto t1 = Clock::now();
    quantizeQuery(ctx->rotatedQuery(), c_dim, dq.data());
    const LutConstants c = buildScoreLut(dq.data(), lut.data());
    auto t2 = Clock::now();
    // Routing works on the sign bits of the rotated query, not on the score table.
    const auto cands = index.routing().route(BitVector::fromF32(ctx->rotatedQuery()), m, scratch);
    auto t3 = Clock::now();
    std::size_t live = 0;
    // Record pointers are collected in candidate order, so scores[i] belongs to cands[i] at the
    // offer below.
    for (const Candidate& cd : cands) ps[live++] = index.payloads().record(cd.id);
    scoreRecordsMany(ps.data(), live, c_dim, lut.data(), c, scores.data());
    TopK top(pool);
    for (std::size_t i = 0; i < live; ++i) top.offer({cands[i].id, scores[i]});
    // Only the first `pooled` entries of `pool` are valid after sorting, and only those are
    // reranked.
    const std::size_t pooled = top.sortDescending();
    auto t4 = Clock::now();
    TopK fin(out);
    for (std::size_t i = 0; i < pooled; ++i) {
      fin.offer({pool[i].id, index.rerankScore(pool[i].id, ctx->rotatedQuery())});
    }
    (void)fin.sortDescending();
    auto t5 = Clock::now();
    auto d = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    rot += d(t0, t1), table += d(t1, t2), route += d(t2, t3), score += d(t3, t4),
        rerank += d(t4, t5);
  }
  const double total = rot + table + route + score + rerank;
  // Prints mean microseconds per query (1e6·s/nq) and the stage's share of the summed time.
  auto row = [&](const char* name, double s) {
    std::printf("  %-16s %8.1f us (%4.1f %%)\n", name, 1e6 * s / double(nq), 100 * s / total);
  };
  std::printf("\nper query at m = %zu, k = 10 (%zu queries):\n", m, nq);
  row("rotation", rot);
  row("score table", table);
  row("graph routing", route);
  row("payload scoring", score);
  row("reranking", rerank);
  // The scratch is reused across queries, so its stats describe only the last route.
  std::printf("  nodes evaluated per route: %zu (last query)\n",
              scratch.stats().nodes_evaluated);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 50000, nq = 400;
  bool single_insert = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag whose value is missing is ignored by the i + 1 < argc check. Unknown arguments are
    // ignored too.
    if (a == "--n" && i + 1 < argc) n = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--queries" && i + 1 < argc) nq = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--skip-single-insert") single_insert = false;
  }
  std::printf("generating %zu + %zu clustered vectors...\n", n, nq);
  const auto data = testdata::clustered(n, 42, 0, 100);
  const auto queries = testdata::clustered(nq, 42, 1, 100);

  std::printf("\ninsertion of %zu vectors (ef_construction 64):\n", n);
  double loop_s = 0;
  // When the loop is skipped, loop_s stays 0, which suppresses the ratio printouts below.
  if (single_insert) {
    korvane_index* h = korvane_index_create(64, 42);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (korvane_index_add(h, i, &data[i * c_dim]) != 0) std::abort();
    }
    loop_s = since(t0);
    std::printf("  korvane_index_add loop      %8.0f vectors/s\n", double(n) / loop_s);
    korvane_index_destroy(h);
  }
  double b1 = 0, b2 = 0;
  // The one-thread index is destroyed at once. The two-thread index `h` serves every later search
  // and the phase split.
  korvane_index_destroy(buildBatch(data, n, 1, &b1));
  std::printf("  add_batch, 1 thread         %8.0f vectors/s", double(n) / b1);
  if (loop_s > 0) std::printf("  (%.2fx the loop)", loop_s / b1);
  std::printf("\n");
  korvane_index* h = buildBatch(data, n, 2, &b2);
  std::printf("  add_batch, 2 threads        %8.0f vectors/s", double(n) / b2);
  if (loop_s > 0) std::printf("  (%.2fx the loop)", loop_s / b2);
  std::printf("\n");

  const std::size_t k = 10;
  // Output buffers are shared by every m and mode; each run overwrites them and the results go
  // unchecked.
  std::vector<std::uint64_t> ids(nq * k);
  std::vector<float> scores(nq * k);
  std::vector<std::size_t> counts(nq);
  std::printf("\nsearch, k = 10, %zu queries:\n", nq);
  for (std::size_t m : {64, 256}) {
    // The context is created before the timer starts, so its setup stays outside the loop time.
    korvane_context* ctx = korvane_context_create(h, m);
    auto t0 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      korvane_search(h, ctx, &queries[q * c_dim], k, &ids[q * k], &scores[q * k]);
    }
    const double loop = since(t0);
    korvane_context_destroy(ctx);
    double batch[2];
    for (std::size_t threads : {1, 2}) {
      t0 = Clock::now();
      korvane_search_batch(h, queries.data(), nq, k, m, threads, ids.data(), scores.data(),
                           counts.data());
      // threads is 1 or 2, so this fills batch[0] and batch[1].
      batch[threads - 1] = since(t0);
    }
    // Ratios are loop time over batch time, so above 1 means the batch is faster. Example: loop
    // 2.0 s, batch 0.8 s prints 2.50x.
    std::printf("  m = %3zu: loop %7.0f q/s, batch 1 thread %7.0f q/s (%.2fx), 2 threads %7.0f "
                "q/s (%.2fx)\n",
                m, double(nq) / loop, double(nq) / batch[0], loop / batch[0],
                double(nq) / batch[1], loop / batch[1]);
  }
  // Phase timing uses at most 200 queries.
  for (std::size_t m : {64, 256}) querySplit(h, queries, std::min<std::size_t>(nq, 200), m);
  // Runs last because it adds vectors to `h`, which would change the searches above. With n =
  // 50000 it re-inserts the last 1024 data vectors (first = 48976) under new ids.
  batchPhases(h, data, n - std::min<std::size_t>(n, 1024), std::min<std::size_t>(n, 1024));
  korvane_index_destroy(h);
  return 0;
}
