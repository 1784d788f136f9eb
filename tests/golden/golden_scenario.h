// The fixed computations whose results are pinned in golden_values.h: the
// generator streams, the rotation matrices of two seeds, and a small index
// built by a fixed sequence of calls (single adds, a batch, removals, a
// save, a reload, more adds, another save) with the answers to fixed
// queries. golden_test compares them with the pinned values; golden_regenerate
// prints a new golden_values.h from them.
//
// Everything here is computed with the library's own generator and exact
// arithmetic, so the pinned values depend on nothing but the library.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "api/c_api.h"
#include "graph/graph.h"
#include "korvane.h"
#include "util/random.h"
#include "codes/rotation.h"
#include "support/index_parts.h"

namespace golden {

using korvane::c_dim;

inline std::uint64_t hashBytes(const void* p, std::size_t n) { return XXH3_64bits(p, n); }

inline std::uint64_t rotationDigest(const korvane::RandomRotation& r) {
  return hashBytes(r.rows().data(), r.rows().size_bytes());
}

// The structured rotation of `seed` applied to fixed inputs: vectors of
// the scenario's data, three basis vectors, the all-ones vector.
inline std::uint64_t structuredDigest(std::uint64_t seed, std::size_t rounds);

// The first 1,000 levels drawn from the level generator's fixed initial
// state, one byte each.
inline std::vector<std::uint8_t> firstLevels() {
  korvane::RoutingGraph g = korvane::RoutingGraph::init(32);
  std::vector<std::uint8_t> levels(1000);
  for (std::uint8_t& l : levels) l = static_cast<std::uint8_t>(g.drawLevel());
  return levels;
}

// The first 4,096 uniform doubles and normal variates for seed 42.
inline std::uint64_t uniformDigest() {
  korvane::Xoshiro256pp rng = korvane::Xoshiro256pp::fromSeed(42);
  std::vector<double> v(4096);
  for (double& x : v) x = korvane::uniformDouble(rng);
  return hashBytes(v.data(), v.size() * sizeof(double));
}
inline std::uint64_t normalDigest() {
  korvane::Xoshiro256pp rng = korvane::Xoshiro256pp::fromSeed(42);
  std::vector<double> v(4096);
  for (double& x : v) x = korvane::standardNormal(rng);
  return hashBytes(v.data(), v.size() * sizeof(double));
}

// Vectors around eight centres, from the library's xoshiro256++ and exact
// operations only: a component is a sum of four 24-bit uniforms (exact in
// double) minus 2, rounded once to float; a vector is its centre plus half
// of such noise. Vector `i` of `stream` is always the same.
class Data {
 public:
  Data() {
    korvane::Xoshiro256pp rng = korvane::Xoshiro256pp::fromSeed(0x601d);
    centres_.resize(8 * c_dim);
    for (float& x : centres_) x = component(rng);
  }
  // `count` vectors of `dim` components: the first `dim` of what the
  // default dimension gives.
  std::vector<float> vectors(std::size_t count, std::uint64_t stream,
                             std::size_t dim = c_dim) const {
    korvane::Xoshiro256pp rng = korvane::Xoshiro256pp::fromSeed(0x5eed0000 + stream);
    std::vector<float> out(count * dim);
    for (std::size_t i = 0; i < count; ++i) {
      const float* c = &centres_[(i * 5 + stream) % 8 * c_dim];
      for (std::size_t j = 0; j < c_dim; ++j) {
        const float noise = 0.5f * component(rng);
        if (j < dim) out[i * dim + j] = c[j] + noise;
      }
    }
    return out;
  }

 private:
  static float component(korvane::Xoshiro256pp& rng) {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) sum += static_cast<double>(rng.next() >> 40) * 0x1p-24;
    return static_cast<float>(sum - 2.0);
  }
  std::vector<float> centres_;
};

inline std::uint64_t structuredDigest(std::uint64_t seed, std::size_t rounds) {
  auto r = korvane::StructuredRotation::init(seed, rounds);
  if (!r) return 0;
  std::vector<float> in = Data().vectors(8, 6);
  for (std::size_t c : {0, 2047, 3071}) {
    std::vector<float> e(c_dim, 0.0f);
    e[c] = 1.0f;
    in.insert(in.end(), e.begin(), e.end());
  }
  in.insert(in.end(), c_dim, 1.0f);
  std::vector<float> out(in.size());
  for (std::size_t v = 0; v < in.size() / c_dim; ++v) r->apply(&in[v * c_dim], &out[v * c_dim]);
  return hashBytes(out.data(), out.size() * sizeof(float));
}

// A new index with the structured rotation of seed 42 and breadth 40.
inline korvane_index* createStructured() {
  korvane_options o;
  korvane_options_init(&o);
  o.ef_construction = 40;
  o.seed = 42;
  o.rotation = KORVANE_ROTATION_STRUCTURED;
  return korvane_index_create_with_options(&o);
}

// The settings the tagged layout records beyond the rotation, in two
// indexes of seed 42 and breadth 40: 784 components (padded to 832),
// squared Euclidean distances, a centre learnt from the first batch, the
// sq8 store; and 100 components (padded to 128) with cosines, the dense
// rotation, no centre and the fp32 store.
inline korvane_index* createEuclidean784() {
  korvane_options o;
  korvane_options_init(&o);
  o.ef_construction = 40;
  o.seed = 42;
  o.dimension = 784;
  o.metric = KORVANE_METRIC_L2;
  return korvane_index_create_with_options(&o);
}
inline korvane_index* createCosine100() {
  korvane_options o;
  korvane_options_init(&o);
  o.ef_construction = 40;
  o.seed = 42;
  o.dimension = 100;
  o.metric = KORVANE_METRIC_COSINE;
  o.rotation = KORVANE_ROTATION_DENSE;
  o.centre = KORVANE_CENTRE_NONE;
  o.store = KORVANE_STORE_FP32;
  return korvane_index_create_with_options(&o);
}

// The ids, counts and score bits of search answers, in order.
class ResultHash {
 public:
  void add(std::size_t count, const std::uint64_t* ids, const float* scores) {
    const std::uint64_t c = count;
    XXH3_64bits_update(state_, &c, sizeof c);
    XXH3_64bits_update(state_, ids, count * sizeof(std::uint64_t));
    XXH3_64bits_update(state_, scores, count * sizeof(float));
  }
  std::uint64_t digest() const { return XXH3_64bits_digest(state_); }
  ResultHash() { XXH3_64bits_reset(state_); }
  ~ResultHash() { XXH3_freeState(state_); }
  ResultHash(const ResultHash&) = delete;
  ResultHash& operator=(const ResultHash&) = delete;

 private:
  XXH3_state_t* state_ = XXH3_createState();
};

struct FileDigest {
  std::uint64_t bytes = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

struct BuildDigests {
  FileDigest saved;         // after single adds, a batch, removals, more adds
  FileDigest reloaded;      // the reloaded index after further adds
  std::uint64_t search = 0;    // korvane_search, m = 48, k = 5 and 10
  std::uint64_t filtered = 0;  // korvane_search_filtered, k = 10
  std::uint64_t batch = 0;     // korvane_search_batch, m = 64, k = 12
  bool reload_answers_same = false;  // the loaded index answered as the saved one
  friend bool operator==(const BuildDigests&, const BuildDigests&) = default;
};

inline FileDigest digestFile(const std::string& path) {
  FileDigest d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return d;
  std::vector<char> bytes;
  char block[1 << 16];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) {
    bytes.insert(bytes.end(), block, block + n);
  }
  std::fclose(f);
  d.bytes = bytes.size();
  d.hash = hashBytes(bytes.data(), bytes.size());
  return d;
}

struct Answers {
  std::uint64_t search = 0, filtered = 0, batch = 0;
};

// The fixed queries against `h`.
inline Answers answer(korvane_index* h, const std::vector<float>& queries, std::size_t nq,
                      std::size_t threads, std::size_t dim = c_dim) {
  Answers a;
  std::uint64_t ids[16];
  float scores[16];
  {
    ResultHash rh;
    korvane_context* ctx = korvane_context_create(h, 48);
    for (std::size_t q = 0; q < nq; ++q) {
      for (std::size_t k : {5, 10}) {
        rh.add(korvane_search(h, ctx, &queries[q * dim], k, ids, scores), ids, scores);
      }
    }
    korvane_context_destroy(ctx);
    a.search = rh.digest();
  }
  {
    // Every third id of each group, some removed ones and some never added.
    std::vector<std::uint64_t> allowed;
    for (std::uint64_t id = 100; id < 140; id += 3) allowed.push_back(id);
    for (std::uint64_t id = 1000; id < 1300; id += 3) allowed.push_back(id);
    for (std::uint64_t id : {105, 1150, 999999}) allowed.push_back(id);
    ResultHash rh;
    korvane_context* ctx = korvane_context_create(h, 16);
    for (std::size_t q = 0; q < nq; ++q) {
      rh.add(korvane_search_filtered(h, ctx, &queries[q * dim], allowed.data(), allowed.size(),
                                     10, ids, scores),
             ids, scores);
    }
    korvane_context_destroy(ctx);
    a.filtered = rh.digest();
  }
  {
    constexpr std::size_t k = 12;
    std::vector<std::uint64_t> bids(nq * k);
    std::vector<float> bscores(nq * k);
    std::vector<std::size_t> counts(nq);
    ResultHash rh;
    if (korvane_search_batch(h, queries.data(), nq, k, 64, threads, bids.data(), bscores.data(),
                             counts.data()) == 0) {
      for (std::size_t q = 0; q < nq; ++q) rh.add(counts[q], &bids[q * k], &bscores[q * k]);
    }
    a.batch = rh.digest();
  }
  return a;
}

// The fixed build on `h` (an empty index of breadth 40 with the rotation of
// seed 42, of `dim` components), with batch calls on `threads` threads.
// Removes its files.
inline BuildDigests build(korvane_index* h, std::size_t threads, std::size_t dim = c_dim) {
  const Data data;
  BuildDigests out;
  // 40 single adds; vectors 3, 5 and 6 are one vector, and a group of 12
  // copies of another is spread over the batch below, so that searches meet
  // exact score ties.
  std::vector<float> singles = data.vectors(40, 0, dim);
  for (std::size_t i : {5, 6}) std::copy_n(&singles[3 * dim], dim, &singles[i * dim]);
  for (std::size_t i = 0; i < 40; ++i) korvane_index_add(h, 100 + i, &singles[i * dim]);

  std::vector<float> batch = data.vectors(300, 1, dim);
  std::vector<std::uint64_t> ids(300);
  for (std::size_t i = 0; i < 300; ++i) ids[i] = 1000 + i;
  for (std::size_t i = 1; i < 12; ++i) {
    std::copy_n(&batch[7 * dim], dim, &batch[(7 + 23 * i) * dim]);
  }
  korvane_index_add_batch(h, ids.data(), batch.data(), 300, threads);

  for (std::uint64_t id : {105, 120, 1007, 1150, 1299}) korvane_index_remove(h, id);
  // More single adds after the removals, one of them re-using a removed id.
  const std::vector<float> more = data.vectors(5, 2, dim);
  for (std::size_t i = 0; i < 5; ++i) {
    korvane_index_add(h, i == 0 ? 105 : 5000 + i, &more[i * dim]);
  }

  // Queries: fresh vectors, a copy of the tied group, a stored single.
  const std::size_t nq = 16;
  std::vector<float> queries = data.vectors(nq, 3, dim);
  std::copy_n(&batch[7 * dim], dim, &queries[0]);
  std::copy_n(&singles[3 * dim], dim, &queries[dim]);

  const std::string dir = "/tmp/korvane-golden-" + std::to_string(::getpid());
  const std::string first = dir + "-a.korvane", second = dir + "-b.korvane";
  korvane_index_save(h, first.c_str());
  out.saved = digestFile(first);
  const Answers before = answer(h, queries, nq, threads, dim);
  out.search = before.search;
  out.filtered = before.filtered;
  out.batch = before.batch;

  korvane_index* loaded = korvane_index_load(first.c_str());
  if (loaded != nullptr) {
    const Answers after = answer(loaded, queries, nq, threads, dim);
    out.reload_answers_same = after.search == before.search &&
                              after.filtered == before.filtered && after.batch == before.batch;
    // A loaded graph draws levels from the fixed initial state again.
    const std::vector<float> late = data.vectors(20, 4, dim);
    std::vector<std::uint64_t> late_ids(20);
    for (std::size_t i = 0; i < 20; ++i) late_ids[i] = 7000 + i;
    korvane_index_add_batch(loaded, late_ids.data(), late.data(), 10, threads);
    for (std::size_t i = 10; i < 20; ++i) korvane_index_add(loaded, late_ids[i], &late[i * dim]);
    korvane_index_save(loaded, second.c_str());
    out.reloaded = digestFile(second);
    korvane_index_destroy(loaded);
  }
  std::remove(first.c_str());
  std::remove(second.c_str());
  return out;
}

struct CompactDigests {
  FileDigest compacted;        // the fixed build's index, compacted
  FileDigest grown;            // then grown by a batch and single adds
  std::uint64_t search = 0;    // answers of the compacted index, as in answer()
  std::uint64_t filtered = 0;
  std::uint64_t batch = 0;
};

// Compacts `h` (the index the fixed build left) on `threads` threads, saves
// it, answers the fixed queries, adds more vectors (a batch on `threads`
// threads and single adds) and saves again. Removes its files.
inline CompactDigests compactBuild(korvane_index* h, std::size_t threads) {
  const Data data;
  CompactDigests out;
  const std::string dir = "/tmp/korvane-golden-" + std::to_string(::getpid());
  const std::string first = dir + "-c.korvane", second = dir + "-d.korvane";
  if (korvane_index_compact(h, threads) != 0) return out;
  korvane_index_save(h, first.c_str());
  out.compacted = digestFile(first);
  // The fixed build's queries: fresh vectors, a copy of the tied group, a
  // stored single.
  const std::size_t nq = 16;
  std::vector<float> queries = data.vectors(nq, 3);
  std::copy_n(&data.vectors(8, 1)[7 * c_dim], c_dim, &queries[0]);
  std::copy_n(&data.vectors(4, 0)[3 * c_dim], c_dim, &queries[c_dim]);
  const Answers a = answer(h, queries, nq, threads);
  out.search = a.search;
  out.filtered = a.filtered;
  out.batch = a.batch;
  const std::vector<float> late = data.vectors(14, 5);
  std::vector<std::uint64_t> late_ids(14);
  for (std::size_t i = 0; i < 14; ++i) late_ids[i] = i < 2 ? 120 + 30 * i : 8000 + i;
  korvane_index_add_batch(h, late_ids.data(), late.data(), 11, threads);
  for (std::size_t i = 11; i < 14; ++i) korvane_index_add(h, late_ids[i], &late[i * c_dim]);
  korvane_index_save(h, second.c_str());
  out.grown = digestFile(second);
  std::remove(first.c_str());
  std::remove(second.c_str());
  return out;
}

}  // namespace golden
