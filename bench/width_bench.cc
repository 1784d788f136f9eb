// How well each rotation kind mixes inputs with structure at widths other
// than the default: recall@10 of the codes alone, without the graph, on
// the structured input families (basis sums, sparse, constant, one
// dominant coordinate, near duplicates) at 384, 768, 784 (padded to 832),
// 1024, 1536 and 3072 components.
//
// Two rankings of every base vector per query, each against the exact
// inner product (a vector that ties the 10th best counts as a hit):
//   routing  the Hamming distance of the sign codes, the graph's measure
//   payload  the 3-bit payload score against the query's table
// A rotation that leaves structure in place shows as a drop against the
// dense rotation at the same width.
//
//   build/bench/width_bench [seeds]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codes/bitvec.h"
#include "codes/rotation.h"
#include "codes/turboquant.h"
#include "util/dimensions.h"

namespace {

using namespace korvane;
using Gen = std::mt19937_64;

constexpr std::size_t c_vectors = 600;
constexpr std::size_t c_queries = 200;
constexpr std::size_t c_k = 10;

struct Family {
  std::string name;
  std::vector<float> data, queries;  // dim floats per vector
};

Family make(const std::string& name, std::size_t dim, std::uint64_t seed) {
  Gen g(seed);
  Family f{name, std::vector<float>(c_vectors * dim), std::vector<float>(c_queries * dim)};
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<std::size_t> coord(0, dim - 1);
  std::vector<float> bases(c_vectors / 20 * dim);
  for (float& x : bases) x = normal(g);
  const auto fill = [&](float* v, std::size_t i) {
    if (name == "basis sums") {
      for (int t = 1 + static_cast<int>(g() % 10); t > 0; --t) v[coord(g)] = 1.0f;
    } else if (name == "sparse") {
      for (int t = 1 + static_cast<int>(g() % 50); t > 0; --t) v[coord(g)] = normal(g);
    } else if (name == "constant") {
      const float c = normal(g);
      for (std::size_t j = 0; j < dim; ++j) v[j] = c + 0.01f * normal(g);
    } else if (name == "dominant") {
      for (std::size_t j = 0; j < dim; ++j) v[j] = normal(g);
      v[(g() % 8) * (dim / 8)] = normal(g) > 0 ? 1000.0f : -1000.0f;
    } else {  // near duplicates: groups of 20 copies, one coordinate changed
      std::copy_n(&bases[(i % (c_vectors / 20)) * dim], dim, v);
      v[coord(g)] += 3.0f * normal(g);
    }
  };
  for (std::size_t i = 0; i < c_vectors; ++i) fill(&f.data[i * dim], i);
  for (std::size_t i = 0; i < c_queries; ++i) fill(&f.queries[i * dim], i);
  return f;
}

struct Recall {
  double routing = 0, payload = 0;
};

Recall measure(const Rotation& rot, const Family& f, Dimensions dims) {
  const std::size_t dim = dims.dim, width = dims.width, words = dims.codeWords();
  std::vector<float> padded(width, 0.0f), rotated(width);
  std::vector<std::uint64_t> codes(c_vectors * words);
  std::vector<std::uint8_t> records(c_vectors * payloadRecordBytes(width));
  for (std::size_t i = 0; i < c_vectors; ++i) {
    std::copy_n(&f.data[i * dim], dim, padded.begin());
    rot.apply(padded.data(), rotated.data());
    signBits(rotated.data(), width, &codes[i * words]);
    encodePayloadRecord(rotated.data(), width, {}, {}, &records[i * payloadRecordBytes(width)]);
  }
  std::vector<float> decoded(width), table(8 * width);
  std::vector<std::uint64_t> qcode(words);
  std::vector<double> exact(c_vectors);
  std::vector<std::pair<double, std::size_t>> order(c_vectors);
  std::size_t hits_routing = 0, hits_payload = 0;
  for (std::size_t q = 0; q < c_queries; ++q) {
    const float* query = &f.queries[q * dim];
    for (std::size_t i = 0; i < c_vectors; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < dim; ++j) s += double(query[j]) * double(f.data[i * dim + j]);
      exact[i] = s;
    }
    std::vector<double> sorted = exact;
    std::nth_element(sorted.begin(), sorted.begin() + (c_k - 1), sorted.end(), std::greater<>());
    const double kth = sorted[c_k - 1];
    std::copy_n(query, dim, padded.begin());
    rot.apply(padded.data(), rotated.data());
    signBits(rotated.data(), width, qcode.data());
    quantizeQuery(rotated.data(), width, decoded.data());
    const LutConstants c = buildScoreLut(decoded.data(), width, table.data());
    const auto hits = [&](auto key) {
      for (std::size_t i = 0; i < c_vectors; ++i) order[i] = {key(i), i};
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t h = 0;
      for (std::size_t r = 0; r < c_k; ++r) h += exact[order[r].second] >= kth - 1e-9 ? 1 : 0;
      return h;
    };
    hits_routing += hits([&](std::size_t i) {
      return double(hammingDistance(words, qcode.data(), &codes[i * words]));
    });
    hits_payload += hits([&](std::size_t i) {
      return -double(scoreRecord(&records[i * payloadRecordBytes(width)], width, table.data(),
                                 c.a, c.b));
    });
  }
  const double total = double(c_queries * c_k);
  return {hits_routing / total, hits_payload / total};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t seeds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  const char* names[] = {"basis sums", "sparse", "constant", "dominant", "near duplicates"};
  std::printf("recall@10 of the codes alone, mean over %zu seeds: routing (Hamming) / payload\n",
              seeds);
  std::printf("%-6s %-16s %17s %17s\n", "dim", "family", "dense", "structured");
  for (std::size_t dim : {384u, 768u, 784u, 1024u, 1536u, 3072u}) {
    const Dimensions dims = *Dimensions::of(dim);
    std::vector<Recall> dense(5), structured(5);
    for (std::size_t s = 0; s < seeds; ++s) {
      auto d = Rotation::init(RotationKind::dense, 100 + s, dims.width);
      auto st = Rotation::init(RotationKind::structured, 100 + s, dims.width);
      if (!d || !st) return 1;
      for (std::size_t fi = 0; fi < 5; ++fi) {
        const Family f = make(names[fi], dim, 7 + fi + 31 * s);
        const Recall a = measure(*d, f, dims), b = measure(*st, f, dims);
        dense[fi].routing += a.routing / seeds;
        dense[fi].payload += a.payload / seeds;
        structured[fi].routing += b.routing / seeds;
        structured[fi].payload += b.payload / seeds;
      }
    }
    for (std::size_t fi = 0; fi < 5; ++fi) {
      std::printf("%-6zu %-16s     %.3f / %.3f     %.3f / %.3f\n", dim, names[fi],
                  dense[fi].routing, dense[fi].payload, structured[fi].routing,
                  structured[fi].payload);
    }
    std::fflush(stdout);
  }
  return 0;
}
