// A digest of everything an index holds that insertion decides — payloads,
// rerank store, every layer's records and edges, entry point, counts, level
// generator — for comparing indexes built in different ways.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "index/index.h"

namespace testdigest {

class Hasher {
 public:
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001b3ULL;
  }
  template <class T>
  void value(const T& v) {
    bytes(&v, sizeof v);
  }
  std::uint64_t get() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

inline std::uint64_t digest(const korvane::Index& x) {
  Hasher h;
  const korvane::PayloadStore& payloads = x.payloads();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const korvane::PayloadScalars s = payloads.scalars(i);
    h.value(payloads.id(i));
    h.bytes(payloads.record(i), 3 * payloads.width() / 8);
    h.value(s.bias_scale);
    h.value(s.bias_shift);
    h.value(s.renorm_scalar);
  }
  const std::size_t n = x.payloadCount();
  const std::size_t width = x.width();
  if (x.hasRerankStore() && x.rerankStore() == korvane::RerankStore::fp32) {
    for (std::size_t i = 0; i < n; ++i) h.bytes(x.original(i), width * sizeof(float));
  }
  if (x.hasRerankStore() && x.rerankStore() == korvane::RerankStore::sq8) {
    for (std::size_t i = 0; i < n; ++i) h.bytes(x.sq8().codes(i), width);
    for (std::size_t i = 0; i < n; ++i) h.value(x.sq8().scale(i));
  }
  const korvane::RoutingGraph& g = x.routing();
  h.value(g.nodeCount());
  h.value(g.entryId());
  h.value(g.levelRng().s);
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    h.value(l);
    const korvane::Layer& layer = g.layer(l);
    for (std::size_t s = 0; s < layer.size(); ++s) {
      h.value(layer.idAt(s));
      h.bytes(layer.codeWordsAt(s), layer.codeBytes());
      const auto neighbors = layer.links[s].neighbors();
      h.value(neighbors.size());
      h.bytes(neighbors.data(), neighbors.size_bytes());
    }
  }
  x.tombstones().forEachSet([&](std::size_t i) { h.value(i); });
  // Nothing for an index without a centre, whose digests stay as they were.
  h.bytes(x.centre().data(), x.centre().size_bytes());
  for (const float term : x.centreTerms()) h.value(term);
  h.value(x.liveCount());
  return h.get();
}

// The level of every node: the highest layer that holds it.
inline std::vector<std::size_t> levels(const korvane::Index& x) {
  const korvane::RoutingGraph& g = x.routing();
  std::vector<std::size_t> out(g.nodeCount(), 0);
  for (std::size_t l = 1; l < g.layerCount(); ++l) {
    for (std::size_t s = 0; s < g.layer(l).size(); ++s) out[g.layer(l).idAt(s)] = l;
  }
  return out;
}

}  // namespace testdigest
