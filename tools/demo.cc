// korvane_demo: builds an index on generated clustered data, searches it at
// several breadths and reports recall@10 against exact brute force, queries
// per second and build time. Uses only the public C interface.
//
//   korvane_demo [--n N] [--queries Q] [--clusters C] [--seed S] [--threads T]
//                [--rotation structured|dense]
#include <korvane.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "synthetic.h"

namespace {

// Run settings; no flag sets k, so recall is always measured at 10, matching the printed
// "recall@10" column.
struct Options {
  std::size_t n = 20000;
  std::size_t queries = 200;
  std::size_t clusters = 100;
  std::uint64_t seed = 42;
  // hardware_concurrency may report 0, and the max keeps the default at one thread or more, since
  // groundTruth starts exactly this many workers and strides queries by it.
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::size_t k = 10;
  int rotation = KORVANE_ROTATION_STRUCTURED;
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void usage() {
  std::fprintf(stderr,
               "usage: korvane_demo [--n N] [--queries Q] [--clusters C] [--seed S] "
               "[--threads T]\n"
               "                    [--rotation structured|dense]\n");
}

// Every option except -h and --help consumes the following argument. The function returns false,
// which main turns into usage and exit status 2, for help, a missing value, an unknown option, an
// unknown rotation or a malformed number. It also returns false when n or clusters ends up zero.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return false;
    // Checked before the value is read, so a trailing "--n" with nothing after it is refused
    // rather than reading argv[argc].
    if (i + 1 >= argc) return false;
    if (a == "--rotation") {
      const std::string kind = argv[++i];
      if (kind == "structured") o.rotation = KORVANE_ROTATION_STRUCTURED;
      else if (kind == "dense") o.rotation = KORVANE_ROTATION_DENSE;
      else return false;
      continue;
    }
    char* end = nullptr;
    // Base 10 only. end == argv[i] refuses an empty value, and *end != '\0' refuses trailing text,
    // so "20k" is rejected rather than read as 20.
    const unsigned long long v = std::strtoull(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0') return false;
    if (a == "--n") o.n = v;
    else if (a == "--queries") o.queries = v;
    else if (a == "--clusters") o.clusters = v;
    else if (a == "--seed") o.seed = v;
    else if (a == "--threads") o.threads = v;
    else return false;
  }
  return o.n > 0 && o.clusters > 0;
}

// Accumulates eight interleaved partial sums and adds them at the end. It reads in steps of eight,
// so dim must be a multiple of eight. The rounding can differ slightly from a plain left-to-right
// sum.
float exactDot(const float* a, const float* b, std::size_t dim) {
  float lane[8] = {};
  for (std::size_t j = 0; j < dim; j += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += a[j + l] * b[j + l];
  }
  float s = 0;
  for (float x : lane) s += x;
  return s;
}

// The exact top k ids by inner product for every query, on all threads.
std::vector<std::uint64_t> groundTruth(const std::vector<float>& data,
                                       const std::vector<float>& queries, std::size_t dim,
                                       std::size_t k, std::size_t threads) {
  const std::size_t n = data.size() / dim, nq = queries.size() / dim;
  std::vector<std::uint64_t> truth(nq * k);
  // Worker t handles queries t, t+threads, t+2·threads and so on. Each worker writes only its own
  // rows of truth, so no locking is needed, and its scored buffer of n pairs is reused for every
  // query it handles.
  auto work = [&](std::size_t t) {
    std::vector<std::pair<float, std::uint64_t>> scored(n);
    for (std::size_t q = t; q < nq; q += threads) {
      for (std::size_t i = 0; i < n; ++i) {
        scored[i] = {exactDot(&queries[q * dim], &data[i * dim], dim), i};
      }
      // The descending comparator moves the k highest inner products to the front in order. Among
      // equal scores, the id that wins is not specified.
      std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(k), scored.end(),
                        [](auto& a, auto& b) { return a.first > b.first; });
      for (std::size_t r = 0; r < k; ++r) truth[q * k + r] = scored[r].second;
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (auto& th : pool) th.join();
  return truth;
}

// Counts the returned ids that lie in the query's exact top k, divided by queries·k. A query that
// returns fewer than k ids therefore lowers recall. For example, 200 queries with 1900 hits give
// 1900/2000 = 0.95.
double recall(const std::vector<std::uint64_t>& truth, const std::vector<std::uint64_t>& ids,
              const std::vector<std::size_t>& counts, std::size_t k) {
  std::size_t hit = 0;
  for (std::size_t q = 0; q < counts.size(); ++q) {
    for (std::size_t i = 0; i < counts[q]; ++i) {
      const std::uint64_t id = ids[q * k + i];
      // The "> 0" makes each returned id count at most once.
      hit += std::count(&truth[q * k], &truth[q * k] + k, id) > 0;
    }
  }
  return double(hit) / double(counts.size() * k);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  const std::size_t dim = korvane_dim();
  std::printf("korvane demo: %zu vectors, %zu queries, %zu clusters, dimension %zu, seed %llu\n",
              o.n, o.queries, o.clusters, dim, (unsigned long long)o.seed);

  auto t0 = Clock::now();
  // Queries come from the same distribution (they are not copies of stored
  // vectors).
  const std::vector<float> data = synthetic::clustered(o.n, o.seed, 0, o.clusters);
  // Stream 1 against the data's stream 0 draws a different sample around the same centres, because
  // both calls share seed and cluster count.
  const std::vector<float> queries = synthetic::clustered(o.queries, o.seed, 1, o.clusters);
  std::printf("generated data in %.2f s\n", secondsSince(t0));

  t0 = Clock::now();
  const std::vector<std::uint64_t> truth = groundTruth(data, queries, dim, o.k, o.threads);
  std::printf("exact top-%zu by brute force in %.2f s\n", o.k, secondsSince(t0));

  t0 = Clock::now();
  korvane_options options;
  korvane_options_init(&options);
  // Fixed build breadth. The seed fixes the rotation that creation draws, which is why the
  // creation time is reported on its own.
  options.ef_construction = 64;
  options.seed = o.seed;
  options.rotation = o.rotation;
  korvane_index* index = korvane_index_create_with_options(&options);
  if (index == nullptr) {
    std::fprintf(stderr, "korvane_index_create_with_options failed: %s\n", korvane_last_error());
    return 1;
  }
  const double create_s = secondsSince(t0);
  std::printf("created index (%s rotation drawn) in %.6f s\n",
              o.rotation == KORVANE_ROTATION_DENSE ? "dense" : "structured", create_s);

  // Insert in slices so that progress can be shown; each slice is one
  // parallel batch on all threads.
  t0 = Clock::now();
  // About ten batches for ten progress steps. The max keeps the step nonzero when n < 10, so the
  // loop ends. For example, n = 20000 gives slices of 2000; n = 25 gives slices of 2, and the last
  // batch holds 1.
  const std::size_t slice = std::max<std::size_t>(o.n / 10, 1);
  std::vector<std::uint64_t> ids(o.n);
  for (std::size_t i = 0; i < o.n; ++i) ids[i] = i;
  for (std::size_t first = 0; first < o.n; first += slice) {
    const std::size_t count = std::min(slice, o.n - first);
    // Ids equal row positions, so returned ids can be compared directly with the ground truth's
    // row indices.
    if (korvane_index_add_batch(index, &ids[first], &data[first * dim], count, o.threads) != 0) {
      std::fprintf(stderr, "korvane_index_add_batch failed at %zu\n", first);
      return 1;
    }
    std::printf("\r  building: %zu / %zu", first + count, o.n);
    std::fflush(stdout);
  }
  const double build_s = secondsSince(t0);
  // The vector count shown is the library's own count, not o.n.
  std::printf("\nbuilt %zu vectors in %.2f s (%.0f vectors/s, korvane_index_add_batch, %zu threads)\n",
              korvane_index_len(index), build_s, double(o.n) / build_s, o.threads);

  std::printf("\n%6s  %10s  %14s  %14s\n", "m", "recall@10", "single q/s", "batch q/s");
  std::vector<std::uint64_t> out_ids(o.queries * o.k);
  std::vector<float> out_scores(o.queries * o.k);
  std::vector<std::size_t> counts(o.queries);
  // For each breadth m: single searches through a context of breadth m, timed and scored, then one
  // batch search that is only timed.
  for (std::size_t m : {16, 32, 64, 128, 256}) {
    korvane_context* ctx = korvane_context_create(index, m);
    t0 = Clock::now();
    for (std::size_t q = 0; q < o.queries; ++q) {
      counts[q] = korvane_search(index, ctx, &queries[q * dim], o.k, &out_ids[q * o.k],
                                 &out_scores[q * o.k]);
    }
    const double single_s = secondsSince(t0);
    // Recall must be computed here, because the batch search below overwrites out_ids and counts
    // with its own results.
    const double r = recall(truth, out_ids, counts, o.k);
    korvane_context_destroy(ctx);
    t0 = Clock::now();
    if (korvane_search_batch(index, queries.data(), o.queries, o.k, m, o.threads, out_ids.data(),
                             out_scores.data(), counts.data()) != 0) {
      std::fprintf(stderr, "korvane_search_batch failed\n");
      return 1;
    }
    const double batch_s = secondsSince(t0);
    std::printf("%6zu  %10.3f  %14.0f  %14.0f\n", m, r, double(o.queries) / single_s,
                double(o.queries) / batch_s);
  }

  // Save, load back, and check that the loaded index answers identically.
  const std::string path = "korvane_demo.korvane";
  t0 = Clock::now();
  if (korvane_index_save(index, path.c_str()) != 0) {
    std::fprintf(stderr, "korvane_index_save failed\n");
    return 1;
  }
  const double save_s = secondsSince(t0);
  t0 = Clock::now();
  korvane_index* loaded = korvane_index_load(path.c_str());
  if (loaded == nullptr) {
    std::fprintf(stderr, "korvane_index_load failed\n");
    return 1;
  }
  const double load_s = secondsSince(t0);
  std::vector<std::uint64_t> ids_a(o.queries * o.k), ids_b(o.queries * o.k);
  std::vector<float> sc_a(o.queries * o.k), sc_b(o.queries * o.k);
  std::vector<std::size_t> n_a(o.queries), n_b(o.queries);
  // The saved index and the loaded one are searched with identical queries, k, m = 64 and thread
  // count.
  korvane_search_batch(index, queries.data(), o.queries, o.k, 64, o.threads, ids_a.data(),
                       sc_a.data(), n_a.data());
  korvane_search_batch(loaded, queries.data(), o.queries, o.k, 64, o.threads, ids_b.data(),
                       sc_b.data(), n_b.data());
  // Scores are compared with memcmp, so they must match bit for bit; for example, 0.0 and -0.0
  // count as different.
  const bool same = n_a == n_b && ids_a == ids_b &&
                    std::memcmp(sc_a.data(), sc_b.data(), sc_a.size() * sizeof(float)) == 0;
  std::printf("\nsaved to %s in %.2f s, loaded in %.2f s: %zu live vectors, results %s\n",
              path.c_str(), save_s, load_s, korvane_index_len(loaded),
              same ? "identical" : "DIFFERENT");
  // The file is removed whether or not results matched; a mismatch shows only in the exit status
  // of 1.
  std::remove(path.c_str());
  korvane_index_destroy(loaded);
  korvane_index_destroy(index);
  return same ? 0 : 1;
}
