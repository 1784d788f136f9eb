// Layer records, traversal scratch, graph lifecycle and level drawing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "graph/graph.h"

namespace korvane {

// ---------------------------------------------------------------------------
// Layer

Status Layer::reserveMore(std::size_t count) noexcept {
  // One node short of 2^32: slots, node ids and neighbour ids all fit u32.
  if (count > c_max_layer_nodes - 1 || links.size() >= c_max_layer_nodes - count) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (auto s = tryReserveMore(links, count); !s) return s;
  if (auto s = tryReserveMore(codes, code_words * count); !s) return s;
  if (!dense) {
    if (auto s = tryReserveMore(ids, count); !s) return s;
    if (auto s = slot_by_id.reserve(slot_by_id.size() + count); !s) return s;
  }
  return ok();
}

void Layer::addNodeReserved(const GraphNode& node) noexcept {
  KORVANE_ASSERT(links.size() < links.capacity() &&
                 codes.capacity() - codes.size() >= code_words);
  KORVANE_ASSERT(node.code.words == code_words);
  KORVANE_ASSERT(dense || ids.size() < ids.capacity());
  KORVANE_ASSERT(node.id < c_max_layer_nodes - 1 && node.links.count <= c_max_edges);
  const auto slot = static_cast<std::uint32_t>(links.size());
  links.push_back(node.links);
  // Reserved: neither can throw, nor move the array (node.code may lie in
  // it).
  codes.insert(codes.end(), node.code.data, node.code.data + code_words);
  if (!dense) {
    ids.push_back(static_cast<std::uint32_t>(node.id));
    slot_by_id.insertReserved(node.id, slot);
  }
}

Status Layer::addNode(const GraphNode& node) noexcept {
  if (auto s = reserveOne(); !s) return s;
  addNodeReserved(node);
  return ok();
}

// ---------------------------------------------------------------------------
// TraversalScratch

Status TraversalScratch::ensureCapacity(std::size_t node_count, std::size_t ef) noexcept {
  if (visit_marks_.size() < node_count) {
    visit_marks_.release();
    auto grown = Buffer<std::uint8_t>::make(node_count);
    if (!grown) return std::unexpected(grown.error());
    visit_marks_ = std::move(*grown);
    std::memset(visit_marks_.data(), 0, visit_marks_.size());
    visit_epoch_ = 0;
  }
  // The old buffer goes first so that the peak stays at one buffer; after a
  // failed allocation the member is empty and owns nothing.
  if (cand_buf_.size() < node_count) {
    cand_buf_.release();
    auto grown = Buffer<Candidate>::make(node_count);
    if (!grown) return std::unexpected(grown.error());
    cand_buf_ = std::move(*grown);
  }
  if (result_buf_.size() < ef) {
    result_buf_.release();
    auto grown = Buffer<Candidate>::make(ef);
    if (!grown) return std::unexpected(grown.error());
    result_buf_ = std::move(*grown);
  }
  return ok();
}

// ---------------------------------------------------------------------------
// RoutingGraph: lifecycle and levels

Xoshiro256pp RoutingGraph::initialLevelRng() noexcept {
  // Fixed for every graph, independent of the index seed; a loaded graph
  // starts from here again.
  return Xoshiro256pp{{0x6e789e6aa1b965f4ULL, 0x6c45d188009454fULL, 0xf88bb8a8724c81ecULL,
                       0x1b39896a51a8749bULL}};
}

RoutingGraph RoutingGraph::init(std::size_t ef_construction, std::size_t code_words) noexcept {
  RoutingGraph g;
  g.ef_construction_ = std::max(ef_construction, c_min_ef_construction);
  g.code_words_ = code_words;
  g.level_rng_ = initialLevelRng();
  return g;
}

std::size_t drawLevel(Xoshiro256pp& rng) noexcept {
  const double f = uniformDouble(rng);
  const double u = 1.0 - f;  // (0, 1]: the logarithm stays finite
  // -ln(u) / ln(32), written as one product with a constant so that every
  // build rounds identically.
  const double scaled = std::log(u) * c_level_factor;
  const auto level = static_cast<std::size_t>(scaled);  // truncation toward zero
  return std::min(level, c_max_level);
}

std::size_t RoutingGraph::drawLevel() noexcept { return korvane::drawLevel(level_rng_); }

std::size_t RoutingGraph::memoryBytes() const noexcept {
  std::size_t bytes = layers_.capacity() * sizeof(Layer) + build_scratch_.memoryBytes();
  for (const Layer& layer : layers_) bytes += layer.memoryBytes();
  return bytes;
}

std::size_t RoutingGraph::beamFor(std::size_t ef) const noexcept {
  return std::min(ef, node_count_ + 1);
}

Status RoutingGraph::prepareScratch(TraversalScratch& scratch) const noexcept {
  return scratch.ensureCapacity(node_count_ + 1, beamFor(ef_construction_));
}

Status RoutingGraph::ensureLayerCount(std::size_t count) noexcept {
  if (layers_.size() >= count) return ok();
  if (auto s = tryReserve(layers_, count); !s) return s;
  while (layers_.size() < count) {
    // capacity reserved: cannot throw
    layers_.push_back(Layer::empty(layers_.empty(), code_words_));
  }
  return ok();
}

}  // namespace korvane
