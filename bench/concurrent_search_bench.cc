// Searches while one thread writes, measured through the C interface alone,
// so that one binary measures any build of libkorvane.so: the library is
// opened with dlopen from --library (by default the one built beside this
// program), and the file it resolved to and its version are printed.
//
// Each run starts from the same index: built once from seeded clustered
// unit vectors, saved, and loaded again for every run, so that every mode,
// every repeat and every library starts from the same bytes. Writers add
// vectors drawn from the same distribution under ids the index does not
// hold. Every run warms its index and context with one untimed pass over
// the queries first; a timed search phase is --searches calls, cycling
// through the queries. Figures, each the median over --repeats runs:
//
//   search   search q/s on 1 thread with no writer, and while another
//            thread adds vectors one at a time (korvane_index_add) as fast
//            as it can; the writer's adds/s in that window beside it.
//   latency  p50/p99/max of single searches on 1 thread with no writer,
//            and while another thread runs one korvane_index_add_batch of
//            --batch vectors on --batch-threads threads.
//   add      korvane_index_add throughput on 1 thread alone, and while
//            another thread searches continuously.
//   idle     search q/s on 1 thread with no writer (the first half of
//            `search` alone), the figure to compare between libraries.
//
// A repeat runs the chosen modes in turn, each with its quiet and its busy
// half back to back (for `add` in turns: quiet first in odd-numbered
// repeats, busy first in even ones), so that a change in the machine's load
// falls on both; ratios are the medians of the per-run ratios. One context
// per searching thread, made once per run and re-used.
//
//   concurrent_search_bench [--library PATH] [--only search,latency,add,idle]
//       [--dim 768] [--n 50000] [--queries 1000] [--searches 10000]
//       [--k 10] [--m 64]
//       [--repeats 5] [--adds 10000] [--batch 10000] [--batch-threads 1]
//       [--build-threads 2] [--centres 500] [--recall-queries 200]
//       [--seed 2024] [--lock]
//
// --lock puts every index call of the measured phases under a
// readers-writer lock that lets a waiting writer in first, as the Python
// package does: with it the figures can be taken from a library whose
// searches must not overlap a writer, for comparison.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane.h"

#ifndef KORVANE_BENCH_LIBRARY
#define KORVANE_BENCH_LIBRARY "libkorvane.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A failure that ends the benchmark; main prints it after the destructors
// have removed the temporary files.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line that cannot be run (exit status 2).
struct UsageError : BenchError {
  using BenchError::BenchError;
};

// ---------------------------------------------------------------------------
// The library under test, opened by path.

// Every function of the interface the benchmark calls, resolved by name.
#define KORVANE_BENCH_FUNCTIONS(X)     \
  X(korvane_version)                   \
  X(korvane_last_error)                \
  X(korvane_index_create_with_options) \
  X(korvane_index_destroy)             \
  X(korvane_index_dim)                 \
  X(korvane_index_len)                 \
  X(korvane_index_add)                 \
  X(korvane_index_add_batch)           \
  X(korvane_index_save)                \
  X(korvane_index_load)                \
  X(korvane_context_create)            \
  X(korvane_context_destroy)           \
  X(korvane_search)

struct Api {
#define KORVANE_BENCH_FIELD(name) decltype(&::name) name = nullptr;
  KORVANE_BENCH_FUNCTIONS(KORVANE_BENCH_FIELD)
#undef KORVANE_BENCH_FIELD
};

struct DlClose {
  void operator()(void* handle) const { dlclose(handle); }
};

class Library {
 public:
  // Opens `path` as dlopen does (a name without a slash is looked up on the
  // library path) and resolves every function; throws BenchError when the
  // file cannot be opened or lacks one of them.
  explicit Library(const std::string& path) {
    handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_) throw BenchError("cannot open the library: " + std::string(dlerror()));
#define KORVANE_BENCH_RESOLVE(name)                                               \
  api_.name = reinterpret_cast<decltype(api_.name)>(dlsym(handle_.get(), #name)); \
  if (api_.name == nullptr) throw BenchError(path + " does not define " #name);
    KORVANE_BENCH_FUNCTIONS(KORVANE_BENCH_RESOLVE)
#undef KORVANE_BENCH_RESOLVE
    // The file the functions actually came from, symbolic links resolved:
    // what an A/B must be sure of.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(api_.korvane_search), &info) != 0 &&
        info.dli_fname != nullptr) {
      const std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr),
                                                             &std::free);
      file_ = real ? real.get() : info.dli_fname;
    } else {
      file_ = path;
    }
  }

  const Api& api() const { return api_; }
  const std::string& file() const { return file_; }

 private:
  std::unique_ptr<void, DlClose> handle_;
  Api api_;
  std::string file_;
};

// Owners of an index and of a context, released through the library.
class IndexHandle {
 public:
  IndexHandle(const Api& api, korvane_index* handle) : api_(&api), handle_(handle) {}
  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;
  ~IndexHandle() { api_->korvane_index_destroy(handle_); }
  korvane_index* get() const { return handle_; }

 private:
  const Api* api_;
  korvane_index* handle_;
};

class ContextHandle {
 public:
  ContextHandle(const Api& api, const korvane_index* index, std::size_t m)
      : api_(&api), ctx_(api.korvane_context_create(index, m)) {
    if (ctx_ == nullptr) {
      throw BenchError("korvane_context_create: " + std::string(api.korvane_last_error()));
    }
  }
  ContextHandle(const ContextHandle&) = delete;
  ContextHandle& operator=(const ContextHandle&) = delete;
  ~ContextHandle() { api_->korvane_context_destroy(ctx_); }
  korvane_context* get() const { return ctx_; }

 private:
  const Api* api_;
  korvane_context* ctx_;
};

// ---------------------------------------------------------------------------
// Settings.

enum Mode : unsigned { c_mode_search = 1, c_mode_latency = 2, c_mode_add = 4, c_mode_idle = 8 };

struct Settings {
  std::string library = KORVANE_BENCH_LIBRARY;
  unsigned modes = c_mode_search | c_mode_latency | c_mode_add;
  std::size_t dim = 768;
  std::size_t n = 50'000;
  std::size_t queries = 1'000;
  std::size_t searches = 10'000;
  std::size_t k = 10;
  std::size_t m = 64;
  std::size_t repeats = 5;
  std::size_t adds = 10'000;
  std::size_t batch = 10'000;
  std::size_t batch_threads = 1;
  std::size_t build_threads = 2;
  std::size_t centres = 500;
  std::size_t recall_queries = 200;
  std::uint64_t seed = 2024;
  bool lock = false;
};

constexpr const char* c_usage =
    "usage: concurrent_search_bench [--library PATH] [--only MODES] [--dim D] [--n N]\n"
    "           [--queries Q] [--searches S] [--k K] [--m M] [--repeats R] [--adds A] [--batch B]\n"
    "           [--batch-threads T] [--build-threads T] [--centres C]\n"
    "           [--recall-queries Q] [--seed S] [--lock]\n"
    "  MODES: a comma-separated list of search, latency, add and idle\n"
    "         (default search,latency,add; idle is search without its writer)\n"
    "  --lock: every measured call under a readers-writer lock, writer first\n";

std::uint64_t parseNumber(std::string_view name, std::string_view text, std::uint64_t low,
                          std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError("--" + std::string(name) + " takes a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                     std::string(text) + "'");
  }
  return value;
}

unsigned parseModes(std::string_view text) {
  unsigned modes = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    if (word == "search") {
      modes |= c_mode_search;
    } else if (word == "latency") {
      modes |= c_mode_latency;
    } else if (word == "add") {
      modes |= c_mode_add;
    } else if (word == "idle") {
      modes |= c_mode_idle;
    } else {
      throw UsageError("--only takes search, latency, add or idle, not '" + std::string(word) +
                       "'");
    }
    if (comma == std::string_view::npos) return modes;
    text.remove_prefix(comma + 1);
  }
}

// Reads "--name value" and "--name=value"; --help prints the usage and
// returns false.
bool parseSettings(int argc, char** argv, Settings& s) {
  constexpr std::uint64_t c_big = std::uint64_t{1} << 32;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(c_usage, stdout);
      return false;
    }
    if (!arg.starts_with("--")) throw UsageError("unexpected argument '" + std::string(arg) + "'");
    arg.remove_prefix(2);
    if (arg == "lock") {
      s.lock = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) throw UsageError("--" + std::string(name) + " needs a value");
      value = argv[++i];
    }
    const auto number = [&](std::uint64_t low, std::uint64_t high) {
      return static_cast<std::size_t>(parseNumber(name, value, low, high));
    };
    if (name == "library") {
      if (value.empty()) throw UsageError("--library needs a path");
      s.library = value;
    } else if (name == "only") {
      s.modes = parseModes(value);
    } else if (name == "dim") {
      s.dim = number(1, 16'384);
    } else if (name == "n") {
      s.n = number(1, c_big);
    } else if (name == "queries") {
      s.queries = number(1, c_big);
    } else if (name == "searches") {
      s.searches = number(1, c_big);
    } else if (name == "k") {
      s.k = number(1, 256);
    } else if (name == "m") {
      s.m = number(1, c_big);
    } else if (name == "repeats") {
      s.repeats = number(1, 1'000);
    } else if (name == "adds") {
      s.adds = number(1, c_big);
    } else if (name == "batch") {
      s.batch = number(1, c_big);
    } else if (name == "batch-threads") {
      s.batch_threads = number(1, 256);
    } else if (name == "build-threads") {
      s.build_threads = number(1, 256);
    } else if (name == "centres") {
      s.centres = number(1, c_big);
    } else if (name == "recall-queries") {
      s.recall_queries = number(0, c_big);
    } else if (name == "seed") {
      s.seed = parseNumber(name, value, 0, UINT64_MAX);
    } else {
      throw UsageError("unknown option --" + std::string(name) + "\n" + c_usage);
    }
  }
  s.recall_queries = std::min(s.recall_queries, s.queries);
  return true;
}

// ---------------------------------------------------------------------------
// Data: unit vectors around random unit centres, each a centre plus
// Gaussian noise of norm about 1, normalised again. Every vector has its own
// generator, seeded from (seed, stream, position), so the stored vectors,
// the queries and the writers' vectors are independent draws that do not
// depend on each other's counts.

enum Stream : std::uint64_t { c_centres = 1, c_base = 2, c_queries = 3, c_fresh = 4 };

std::uint64_t splitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Gaussian {
 public:
  Gaussian(std::uint64_t seed, std::uint64_t stream, std::uint64_t position) : state_(seed) {
    state_ = splitMix64(state_) ^ stream;
    state_ = splitMix64(state_) ^ position;
  }
  std::uint64_t bits() { return splitMix64(state_); }
  // Box-Muller; both variates of a pair are used.
  double next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = (double(bits() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double u2 = double(bits() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
    has_spare_ = true;
    return r * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
  double spare_ = 0;
  bool has_spare_ = false;
};

void normalise(float* v, std::size_t dim) {
  double sum = 0;
  for (std::size_t j = 0; j < dim; ++j) sum += double(v[j]) * v[j];
  const float scale = sum > 0 ? float(1.0 / std::sqrt(sum)) : 0.0f;
  for (std::size_t j = 0; j < dim; ++j) v[j] *= scale;
}

std::vector<float> makeCentres(const Settings& s) {
  std::vector<float> centres(s.centres * s.dim);
  for (std::size_t c = 0; c < s.centres; ++c) {
    Gaussian g(s.seed, c_centres, c);
    float* v = &centres[c * s.dim];
    for (std::size_t j = 0; j < s.dim; ++j) v[j] = float(g.next());
    normalise(v, s.dim);
  }
  return centres;
}

std::vector<float> makeVectors(const Settings& s, const std::vector<float>& centres, Stream stream,
                               std::size_t count) {
  std::vector<float> out(count * s.dim);
  const double sigma = 1.0 / std::sqrt(double(s.dim));
  for (std::size_t i = 0; i < count; ++i) {
    Gaussian g(s.seed, stream, i);
    const float* c = &centres[(g.bits() % s.centres) * s.dim];
    float* v = &out[i * s.dim];
    for (std::size_t j = 0; j < s.dim; ++j) v[j] = c[j] + float(sigma * g.next());
    normalise(v, s.dim);
  }
  return out;
}

// The k best stored vectors of each of the first `count` queries by inner
// product, for recall. Eight queries at a time against each stored vector,
// so the stored vectors stream through the caches count / 8 times.
std::vector<std::vector<std::uint64_t>> exactTopK(const std::vector<float>& base,
                                                  const std::vector<float>& queries,
                                                  std::size_t count, std::size_t dim,
                                                  std::size_t k) {
  const std::size_t n = base.size() / dim;
  k = std::min(k, n);
  constexpr std::size_t c_block = 8;
  std::vector<std::vector<std::uint64_t>> out(count);
  std::vector<std::pair<float, std::uint64_t>> scored(c_block * n);
  for (std::size_t q0 = 0; q0 < count; q0 += c_block) {
    const std::size_t qn = std::min(c_block, count - q0);
    for (std::size_t i = 0; i < n; ++i) {
      const float* x = &base[i * dim];
      for (std::size_t b = 0; b < qn; ++b) {
        const float* q = &queries[(q0 + b) * dim];
        float lanes[8] = {};
        std::size_t j = 0;
        for (; j + 8 <= dim; j += 8) {
          for (std::size_t l = 0; l < 8; ++l) lanes[l] += q[j + l] * x[j + l];
        }
        float sum = 0;
        for (float lane : lanes) sum += lane;
        for (; j < dim; ++j) sum += q[j] * x[j];
        scored[b * n + i] = {sum, i};
      }
    }
    for (std::size_t b = 0; b < qn; ++b) {
      const auto first = scored.begin() + std::ptrdiff_t(b * n);
      std::partial_sort(first, first + std::ptrdiff_t(k), first + std::ptrdiff_t(n),
                        [](const auto& a, const auto& c) { return a.first > c.first; });
      for (std::size_t r = 0; r < k; ++r) out[q0 + b].push_back(first[std::ptrdiff_t(r)].second);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The saved index every run starts from, in a directory of its own that is
// removed at the end.

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/korvane-concurrent-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw BenchError("cannot make a directory like " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    unlink(file().c_str());
    rmdir(path_.c_str());
  }
  std::string file() const { return path_ + "/base.korvane"; }

 private:
  std::string path_;
};

// A readers-writer lock that lets a waiting writer in before new readers,
// as the Python package guards a handle. With --lock every index call of the
// measured phases takes it (searches shared, additions exclusive): the way
// to search while writing with a library whose readers and writer must not
// overlap, and the baseline for readers that take no lock.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Without this, glibc lets a reader that keeps searching take the lock
    // again and again ahead of a waiting writer.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  void lockShared() { pthread_rwlock_rdlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds `lock` (shared or not) for its scope, or nothing for a null one.
class Hold {
 public:
  Hold(WriterFirstLock* lock, bool shared) : lock_(lock) {
    if (lock_ == nullptr) return;
    if (shared) {
      lock_->lockShared();
    } else {
      lock_->lock();
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (lock_ != nullptr) lock_->unlock();
  }

 private:
  WriterFirstLock* lock_;
};

struct Fixture {
  const Api* api = nullptr;
  const Settings* settings = nullptr;
  std::string index_file;
  std::vector<float> queries;
  // Vectors for the writers, under ids from settings->n up.
  std::vector<float> fresh;
  std::size_t fresh_count = 0;

  IndexHandle load() const {
    korvane_index* h = api->korvane_index_load(index_file.c_str());
    if (h == nullptr)
      throw BenchError("korvane_index_load: " + std::string(api->korvane_last_error()));
    return IndexHandle(*api, h);
  }
  const float* query(std::size_t q) const {
    return &queries[(q % settings->queries) * settings->dim];
  }
  const float* freshVector(std::size_t i) const {
    return &fresh[(i % fresh_count) * settings->dim];
  }

  // The calls of the measured phases, under the lock with --lock.
  std::size_t search(korvane_index* index, korvane_context* ctx, std::size_t q, std::uint64_t* ids,
                     float* scores) const {
    const Hold hold(lock.get(), true);
    return api->korvane_search(index, ctx, query(q), settings->k, ids, scores);
  }
  void add(korvane_index* index, std::size_t i) const {
    int32_t code = 0;
    {
      const Hold hold(lock.get(), false);
      code = api->korvane_index_add(index, settings->n + i, freshVector(i));
    }
    if (code != 0) throw BenchError("korvane_index_add: " + std::string(api->korvane_last_error()));
  }
  // The first `count` fresh vectors, on settings->batch_threads threads.
  void addBatch(korvane_index* index, const std::uint64_t* ids, std::size_t count) const {
    int32_t code = 0;
    {
      const Hold hold(lock.get(), false);
      code = api->korvane_index_add_batch(index, ids, fresh.data(), count, settings->batch_threads);
    }
    if (code != 0) {
      throw BenchError("korvane_index_add_batch: " + std::string(api->korvane_last_error()));
    }
  }

  std::unique_ptr<WriterFirstLock> lock;  // set with --lock
};

// ---------------------------------------------------------------------------
// Measurements.

// Searches one query after another, cycling through the queries, until
// `count` searches are done or `done` (when given) is set; each call is
// timed on its own. `searches`, when given, counts the calls as they finish
// for another thread to read.
struct Pass {
  std::vector<double> latency_us;
  double seconds = 0;
  double perSecond() const { return double(latency_us.size()) / seconds; }
};

Pass searchPass(const Fixture& f, korvane_index* index, korvane_context* ctx, std::size_t count,
                const std::atomic<bool>* done = nullptr,
                std::atomic<std::size_t>* searches = nullptr) {
  const Api& api = *f.api;
  const std::size_t k = f.settings->k;
  std::vector<std::uint64_t> ids(k);
  std::vector<float> scores(k);
  Pass pass;
  pass.latency_us.reserve(std::min<std::size_t>(count, std::size_t{1} << 20));
  const auto start = Clock::now();
  for (std::size_t q = 0; q < count; ++q) {
    if (done != nullptr && done->load(std::memory_order_acquire)) break;
    const auto t0 = Clock::now();
    const std::size_t found = f.search(index, ctx, q, ids.data(), scores.data());
    const auto t1 = Clock::now();
    // Never 0 for an index that holds vectors, unless the call failed.
    if (found == 0) {
      throw BenchError("korvane_search found nothing (last error: '" +
                       std::string(api.korvane_last_error()) + "')");
    }
    pass.latency_us.push_back(secondsBetween(t0, t1) * 1e6);
    if (searches != nullptr) searches->store(q + 1, std::memory_order_release);
  }
  pass.seconds = secondsBetween(start, Clock::now());
  return pass;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Latency latencyOf(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto rank = [&](double p) {
    const std::size_t r = std::size_t(std::ceil(p * double(us.size())));
    return us[std::clamp<std::size_t>(r, 1, us.size()) - 1];
  };
  return {rank(0.50), rank(0.99), us.back()};
}

// A thread that waits for go(), runs its work and keeps its failure for
// the measuring thread, which reads it after join(). The work is handed a
// flag that asks it to stop; the destructor raises it and joins, so that an
// error on the measuring thread never leaves a writer running.
class Worker {
 public:
  template <typename Work>
  explicit Worker(Work work)
      : thread_([this, work]() mutable {
          while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
          try {
            if (!stop_.load(std::memory_order_acquire)) work(stop_);
          } catch (const std::exception& e) {
            error_ = e.what();
          }
          finished_.store(true, std::memory_order_release);
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    stop();
    go();
    if (thread_.joinable()) thread_.join();
  }
  void go() { go_.store(true, std::memory_order_release); }
  void stop() { stop_.store(true, std::memory_order_release); }
  const std::atomic<bool>& finished() const { return finished_; }
  // Joins the thread and throws its failure, if any.
  void join() {
    thread_.join();
    if (!error_.empty()) throw BenchError(error_);
  }

 private:
  std::atomic<bool> go_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::string error_;
  std::thread thread_;  // last: starts once the members above exist
};

// search: q/s quiet, then while a writer adds one vector at a time.
struct SearchRun {
  double idle_qps = 0;
  double busy_qps = 0;
  double writer_adds_per_s = 0;
  double ratio() const { return busy_qps / idle_qps; }
};

SearchRun runSearch(const Fixture& f, bool with_writer) {
  const Settings& s = *f.settings;
  const IndexHandle index = f.load();
  const ContextHandle ctx(*f.api, index.get(), s.m);
  searchPass(f, index.get(), ctx.get(), s.queries);
  SearchRun run;
  run.idle_qps = searchPass(f, index.get(), ctx.get(), s.searches).perSecond();
  if (!with_writer) return run;

  std::atomic<std::size_t> added{0};
  Worker writer([&](const std::atomic<bool>& stop) {
    for (std::size_t i = 0; !stop.load(std::memory_order_acquire); ++i) {
      f.add(index.get(), i);
      added.store(i + 1, std::memory_order_release);
    }
  });
  writer.go();
  // The window opens once the writer has committed its first vector.
  while (added.load(std::memory_order_acquire) == 0 &&
         !writer.finished().load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  const std::size_t added_before = added.load(std::memory_order_acquire);
  const Pass busy = searchPass(f, index.get(), ctx.get(), s.searches, &writer.finished());
  const std::size_t added_after = added.load(std::memory_order_acquire);
  writer.stop();
  writer.join();
  run.busy_qps = busy.perSecond();
  run.writer_adds_per_s = double(added_after - added_before) / busy.seconds;
  return run;
}

// latency: single searches quiet, then during one add_batch.
struct LatencyRun {
  Latency idle;
  Latency busy;
  std::size_t busy_searches = 0;
  double batch_seconds = 0;
  double ratio() const { return busy.p99 / idle.p99; }
};

LatencyRun runLatency(const Fixture& f) {
  const Settings& s = *f.settings;
  const IndexHandle index = f.load();
  const ContextHandle ctx(*f.api, index.get(), s.m);
  searchPass(f, index.get(), ctx.get(), s.queries);
  LatencyRun run;
  run.idle = latencyOf(searchPass(f, index.get(), ctx.get(), s.searches).latency_us);

  std::vector<std::uint64_t> ids(s.batch);
  for (std::size_t i = 0; i < s.batch; ++i) ids[i] = s.n + i;
  Worker batch([&](const std::atomic<bool>&) {
    const auto t0 = Clock::now();
    f.addBatch(index.get(), ids.data(), s.batch);
    run.batch_seconds = secondsBetween(t0, Clock::now());
  });
  batch.go();
  const Pass busy = searchPass(f, index.get(), ctx.get(), SIZE_MAX, &batch.finished());
  batch.join();
  if (busy.latency_us.empty()) throw BenchError("the batch ended before the first search");
  run.busy = latencyOf(busy.latency_us);
  run.busy_searches = busy.latency_us.size();
  return run;
}

// add: single additions alone, then while a thread searches.
struct AddRun {
  double alone_per_s = 0;
  double busy_per_s = 0;
  double searcher_qps = 0;
  double ratio() const { return busy_per_s / alone_per_s; }
};

double timeAdds(const Fixture& f, korvane_index* index) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < f.settings->adds; ++i) {
    f.add(index, i);
  }
  return double(f.settings->adds) / secondsBetween(t0, Clock::now());
}

// Each half on a freshly loaded index. The half that runs second finds the
// memory the first one freed ready to reuse, and adds then go faster, so the
// order alternates between repeats.
AddRun runAdd(const Fixture& f, bool busy_first) {
  const Settings& s = *f.settings;
  AddRun run;
  const auto alone = [&] {
    const IndexHandle index = f.load();
    const ContextHandle ctx(*f.api, index.get(), s.m);
    searchPass(f, index.get(), ctx.get(), s.queries);
    run.alone_per_s = timeAdds(f, index.get());
  };
  const auto busy = [&] {
    const IndexHandle index = f.load();
    const ContextHandle ctx(*f.api, index.get(), s.m);
    searchPass(f, index.get(), ctx.get(), s.queries);
    std::atomic<std::size_t> searches{0};
    Worker searcher([&](const std::atomic<bool>& stop) {
      searchPass(f, index.get(), ctx.get(), SIZE_MAX, &stop, &searches);
    });
    searcher.go();
    while (searches.load(std::memory_order_acquire) == 0 &&
           !searcher.finished().load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    const std::size_t searches_before = searches.load(std::memory_order_acquire);
    const auto t0 = Clock::now();
    run.busy_per_s = timeAdds(f, index.get());
    const double seconds = secondsBetween(t0, Clock::now());
    const std::size_t searches_after = searches.load(std::memory_order_acquire);
    searcher.stop();
    searcher.join();
    run.searcher_qps = double(searches_after - searches_before) / seconds;
  };
  if (busy_first) {
    busy();
    alone();
  } else {
    alone();
    busy();
  }
  return run;
}

// ---------------------------------------------------------------------------
// Reporting.

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

// Whole numbers with thousands separators.
std::string grouped(double value) {
  std::string digits = std::to_string(std::llround(value));
  const std::size_t sign = digits[0] == '-' ? 1 : 0;
  for (std::ptrdiff_t at = std::ptrdiff_t(digits.size()) - 3; at > std::ptrdiff_t(sign); at -= 3) {
    digits.insert(std::size_t(at), ",");
  }
  return digits;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// "median (min - max)" of whole numbers, or the median alone for one run.
std::string spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (v.size() == 1) return grouped(v[0]);
  return grouped(median(v)) + " (" + grouped(*lo) + "-" + grouped(*hi) + ")";
}

// Ratios with two decimals, whole numbers from 100 up.
std::string formatRatio(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 100 ? "%.2f" : "%.0f", value);
  return text;
}

std::string ratioText(const std::vector<double>& v) {
  if (v.size() == 1) return formatRatio(v[0]);
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return formatRatio(median(v)) + " (" + formatRatio(*lo) + "-" + formatRatio(*hi) + ")";
}

template <typename Run, typename Field>
std::vector<double> column(const std::vector<Run>& runs, Field field) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(field(r));
  return out;
}

void row(const char* what, const std::string& quiet, const std::string& busy,
         const std::string& ratio, const char* goal) {
  std::printf("  %-38s %22s %22s %18s  %s\n", what, quiet.c_str(), busy.c_str(), ratio.c_str(),
              goal);
}

int run(const Settings& s) {
  const Library library(s.library);
  const Api& api = library.api();
  std::printf("library   %s (korvane %s; asked for %s)\n", library.file().c_str(),
              api.korvane_version(), s.library.c_str());
  std::printf("machine   %u hardware threads; load average %s at the start\n",
              std::thread::hardware_concurrency(), loadAverage().c_str());
  std::printf(
      "data      %zu x %zu clustered unit vectors (%zu centres, noise of norm 1, seed %llu), "
      "%zu queries\n",
      s.n, s.dim, s.centres, static_cast<unsigned long long>(s.seed), s.queries);
  std::printf(
      "index     structured rotation, sq8 store, centre learnt, inner product, "
      "ef_construction 64; k %zu, m %zu\n",
      s.k, s.m);
  std::printf("calls     %s\n", s.lock ? "under a readers-writer lock, writer first (--lock)"
                                       : "no lock: readers and writer call the library at once");
  std::fflush(stdout);

  const std::vector<float> centres = makeCentres(s);
  Fixture f;
  f.api = &api;
  f.settings = &s;
  f.queries = makeVectors(s, centres, c_queries, s.queries);
  if (s.lock) f.lock = std::make_unique<WriterFirstLock>();
  if (s.modes & (c_mode_search | c_mode_latency | c_mode_add)) {
    f.fresh_count = std::max(s.batch, s.adds);
    f.fresh = makeVectors(s, centres, c_fresh, f.fresh_count);
  }

  // Build once, save, and check the copy the runs will load: its recall
  // against brute force, and a digest of its answers (identical between
  // libraries that answer identically).
  const TempDir dir;
  f.index_file = dir.file();
  {
    std::vector<float> base = makeVectors(s, centres, c_base, s.n);
    // Filled here rather than by the library: the program opens libraries
    // older than korvane_options_init_sized, and the older
    // korvane_options_init fills the struct as that library knew it.
    korvane_options o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.ef_construction = 64;
    o.seed = s.seed;
    o.store = KORVANE_STORE_SQ8;
    o.rotation = KORVANE_ROTATION_STRUCTURED;
    o.centre = KORVANE_CENTRE_LEARN;
    o.centre_vector = nullptr;
    o.metric = KORVANE_METRIC_INNER_PRODUCT;
    o.dimension = s.dim;
    korvane_index* created = api.korvane_index_create_with_options(&o);
    if (created == nullptr) {
      throw BenchError("korvane_index_create_with_options: " +
                       std::string(api.korvane_last_error()));
    }
    const IndexHandle built(api, created);
    std::vector<std::uint64_t> ids(s.n);
    for (std::size_t i = 0; i < s.n; ++i) ids[i] = i;
    const auto t0 = Clock::now();
    if (api.korvane_index_add_batch(built.get(), ids.data(), base.data(), s.n, s.build_threads) !=
        0) {
      throw BenchError("korvane_index_add_batch: " + std::string(api.korvane_last_error()));
    }
    const double build_seconds = secondsBetween(t0, Clock::now());
    if (api.korvane_index_save(built.get(), f.index_file.c_str()) != 0) {
      throw BenchError("korvane_index_save: " + std::string(api.korvane_last_error()));
    }
    std::printf("build     %.1f s on %zu threads (korvane_index_add_batch)\n", build_seconds,
                s.build_threads);
    std::fflush(stdout);

    const auto truth = exactTopK(base, f.queries, s.recall_queries, s.dim, s.k);
    const IndexHandle copy = f.load();
    if (api.korvane_index_dim(copy.get()) != s.dim || api.korvane_index_len(copy.get()) != s.n) {
      throw BenchError("the loaded index does not hold what was saved");
    }
    const ContextHandle ctx(api, copy.get(), s.m);
    std::vector<std::uint64_t> found(s.k);
    std::vector<float> scores(s.k);
    std::size_t hits = 0, wanted = 0;
    std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a over ids and score bits
    const auto mix = [&](std::uint64_t word) {
      for (int b = 0; b < 8; ++b) {
        digest = (digest ^ ((word >> (8 * b)) & 0xff)) * 0x100000001b3ULL;
      }
    };
    for (std::size_t q = 0; q < s.queries; ++q) {
      const std::size_t count =
          api.korvane_search(copy.get(), ctx.get(), f.query(q), s.k, found.data(), scores.data());
      mix(count);
      for (std::size_t r = 0; r < count; ++r) {
        mix(found[r]);
        mix(std::bit_cast<std::uint32_t>(scores[r]));
      }
      if (q < truth.size()) {
        wanted += truth[q].size();
        for (std::size_t r = 0; r < count; ++r) {
          hits += std::count(truth[q].begin(), truth[q].end(), found[r]) > 0 ? 1 : 0;
        }
      }
    }
    if (wanted > 0) {
      std::printf("recall@%zu %.4f over %zu queries; ", s.k, double(hits) / double(wanted),
                  truth.size());
    }
    std::printf("answers to all %zu queries digest to %016llx\n", s.queries,
                static_cast<unsigned long long>(digest));
    std::fflush(stdout);
  }

  std::vector<SearchRun> searches;
  std::vector<LatencyRun> latencies;
  std::vector<AddRun> adds;
  for (std::size_t r = 0; r < s.repeats; ++r) {
    std::printf("run %zu/%zu, load %s:", r + 1, s.repeats, loadAverage().c_str());
    std::fflush(stdout);
    if (s.modes & (c_mode_search | c_mode_idle)) {
      searches.push_back(runSearch(f, (s.modes & c_mode_search) != 0));
      const SearchRun& x = searches.back();
      std::printf(" search %s", grouped(x.idle_qps).c_str());
      if (s.modes & c_mode_search) {
        std::printf("/%s q/s (writer %s adds/s)", grouped(x.busy_qps).c_str(),
                    grouped(x.writer_adds_per_s).c_str());
      }
      std::fflush(stdout);
    }
    if (s.modes & c_mode_latency) {
      latencies.push_back(runLatency(f));
      const LatencyRun& x = latencies.back();
      std::printf("; p99 %s/%s us (%zu searches in %.1f s)", grouped(x.idle.p99).c_str(),
                  grouped(x.busy.p99).c_str(), x.busy_searches, x.batch_seconds);
      std::fflush(stdout);
    }
    if (s.modes & c_mode_add) {
      adds.push_back(runAdd(f, r % 2 == 1));
      const AddRun& x = adds.back();
      std::printf("; add %s/%s per s (searcher %s q/s)", grouped(x.alone_per_s).c_str(),
                  grouped(x.busy_per_s).c_str(), grouped(x.searcher_qps).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("\nmedians of %zu runs (min-max); load average %s at the end\n", s.repeats,
              loadAverage().c_str());
  row("", "no writer", "writer running", "ratio", "goal");
  if (s.modes & c_mode_search) {
    row("1 search q/s, 1 thread; writer: add",
        spread(column(searches, [](const SearchRun& x) { return x.idle_qps; })),
        spread(column(searches, [](const SearchRun& x) { return x.busy_qps; })),
        ratioText(column(searches, [](const SearchRun& x) { return x.ratio(); })), ">= 0.8");
    row("  writer adds/s meanwhile", "",
        spread(column(searches, [](const SearchRun& x) { return x.writer_adds_per_s; })), "", "");
  }
  if (s.modes & c_mode_latency) {
    char what[96];
    std::snprintf(what, sizeof what, "2 search us; add_batch %s on %zu thr.",
                  grouped(double(s.batch)).c_str(), s.batch_threads);
    row(what, "", "", "", "");
    row("  p50", spread(column(latencies, [](const LatencyRun& x) { return x.idle.p50; })),
        spread(column(latencies, [](const LatencyRun& x) { return x.busy.p50; })), "", "");
    row("  p99", spread(column(latencies, [](const LatencyRun& x) { return x.idle.p99; })),
        spread(column(latencies, [](const LatencyRun& x) { return x.busy.p99; })),
        ratioText(column(latencies, [](const LatencyRun& x) { return x.ratio(); })), "<= 2");
    row("  max", spread(column(latencies, [](const LatencyRun& x) { return x.idle.max; })),
        spread(column(latencies, [](const LatencyRun& x) { return x.busy.max; })), "", "");
    row("  searches timed", grouped(double(s.searches)),
        spread(column(latencies, [](const LatencyRun& x) { return double(x.busy_searches); })), "",
        "");
  }
  if (s.modes & c_mode_add) {
    row("3 adds/s, 1 thread; searcher",
        spread(column(adds, [](const AddRun& x) { return x.alone_per_s; })),
        spread(column(adds, [](const AddRun& x) { return x.busy_per_s; })),
        ratioText(column(adds, [](const AddRun& x) { return x.ratio(); })), ">= 0.8");
    row("  searcher q/s meanwhile", "",
        spread(column(adds, [](const AddRun& x) { return x.searcher_qps; })), "", "");
  }
  if (s.modes & (c_mode_search | c_mode_idle)) {
    row("4 search q/s, 1 thread, no writer",
        spread(column(searches, [](const SearchRun& x) { return x.idle_qps; })), "", "", "A/B");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings settings;
    if (!parseSettings(argc, argv, settings)) return 0;
    return run(settings);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "concurrent_search_bench: %s\n", e.what());
    return 2;
  } catch (const BenchError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "concurrent_search_bench: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "concurrent_search_bench: %s\n", e.what());
    return 1;
  }
}
