// Layer records, traversal scratch, graph lifecycle and level drawing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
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
  // Segments come in fixed sizes (16, 32, 64, ... slots), so the room is
  // the first whole number of segments that holds them all.
  const std::size_t n = links.size() + count;
  if (auto s = links.reserve(n); !s) return s;
  if (auto s = codes.reserve(n); !s) return s;
  if (!dense) {
    if (auto s = ids.reserve(n); !s) return s;
    if (auto s = slot_by_id.reserve(slot_by_id.size() + count); !s) return s;
  }
  return ok();
}

void Layer::addNodeReserved(const GraphNode& node) noexcept {
  KORVANE_ASSERT(links.size() < links.capacity() && codes.size() < codes.capacity());
  KORVANE_ASSERT(node.code.words == code_words);
  KORVANE_ASSERT(dense || ids.size() < ids.capacity());
  KORVANE_ASSERT(node.id < c_max_layer_nodes - 1 && node.links.count <= c_max_edges);
  const auto slot = static_cast<std::uint32_t>(links.size());
  // Each append publishes its slot, but no reader looks at the node before
  // the graph publishes its node count, so the order among them is free.
  // Reserved segments never move: node.code may lie in one.
  codes.append(node.code.data);
  const LinkRecord record{node.links, 0};
  links.append(&record);
  if (!dense) {
    const auto id = static_cast<std::uint32_t>(node.id);
    ids.append(&id);
    slot_by_id.insertReserved(node.id, slot);
  }
}

Status Layer::addNode(const GraphNode& node) noexcept {
  if (auto s = reserveOne(); !s) return s;
  addNodeReserved(node);
  return ok();
}

void Layer::readLinksContended(const LinkRecord& record, NodeLinks& out) noexcept {
  for (std::uint32_t attempt = 1;; ++attempt) {
    // A rewrite takes a few dozen stores; a writer descheduled in the
    // middle of one is waited for without burning the whole time slice.
    if (attempt % 64 == 0) std::this_thread::yield();
    if (tryReadLinks(record, out)) return;
  }
}

void Layer::writeLinks(std::size_t slot, const NodeLinks& list) noexcept {
  LinkRecord& record = *links.at(slot);
  // The writer alone stores the version: a plain read of its own value.
  const std::uint32_t version = record.version;
  atomicRef(record.version).store(version + 1, std::memory_order_relaxed);
  // Release stores: each is ordered after the odd version, so a reader
  // whose copy saw any of them also sees the version change.
  for (std::size_t e = 0; e < c_max_edges; ++e) {
    if (record.ids[e] != list.ids[e]) {
      atomicRef(record.ids[e]).store(list.ids[e], std::memory_order_release);
    }
  }
  atomicRef(record.count).store(list.count, std::memory_order_release);
  // Release: the list, and everything the writer did before it, is
  // visible to a reader that sees the even version.
  atomicRef(record.version).store(version + 2, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// SlotMap

SlotMap& SlotMap::operator=(SlotMap&& other) noexcept {
  // Exclusive: relaxed suffices.
  if (this == &other) return *this;
  for (std::size_t k = 0; k < tables_.size(); ++k) tables_[k] = std::move(other.tables_[k]);
  current_.store(other.current_.exchange(c_no_table, std::memory_order_relaxed),
                 std::memory_order_relaxed);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

std::size_t SlotMap::memoryBytes() const noexcept {
  std::size_t bytes = 0;
  for (const Buffer<std::uint64_t>& table : tables_) bytes += table.size() * sizeof(std::uint64_t);
  return bytes;
}

Status SlotMap::reserve(std::size_t n) noexcept {
  const std::size_t t = current_.load(std::memory_order_relaxed);
  const std::size_t cap = t == c_no_table ? 0 : tables_[t].size();
  if (n <= maxEntries(cap)) return ok();
  std::size_t k = t == c_no_table ? 0 : t + 1;
  while (maxEntries(std::size_t{8} << k) < n) ++k;
  if (k >= tables_.size()) return std::unexpected(Error::OutOfMemory);
  auto grown = Buffer<std::uint64_t>::make(std::size_t{8} << k);
  if (!grown) return std::unexpected(grown.error());
  std::memset(grown->data(), 0, grown->size() * sizeof(std::uint64_t));
  // Built aside: readers still probe the current table, which stays as it
  // is (and allocated) from now on.
  const std::size_t mask = grown->size() - 1;
  if (t != c_no_table) {
    for (const std::uint64_t entry : tables_[t].span()) {
      if (entry == 0) continue;
      std::size_t i = hash((entry >> 32) - 1) & mask;
      while ((*grown)[i] != 0) i = (i + 1) & mask;
      (*grown)[i] = entry;
    }
  }
  tables_[k] = std::move(*grown);
  // Release: a reader that loads the new index sees the table's contents.
  current_.store(k, std::memory_order_release);
  return ok();
}

void SlotMap::insertReserved(std::uint64_t id, std::uint32_t slot) noexcept {
  KORVANE_ASSERT(id < c_no_key);
  const std::size_t t = current_.load(std::memory_order_relaxed);
  KORVANE_ASSERT(t != c_no_table);
  Buffer<std::uint64_t>& table = tables_[t];
  const std::size_t mask = table.size() - 1;
  const std::uint64_t key = (id + 1) << 32;
  std::size_t i = hash(id) & mask;
  while (table[i] != 0 && (table[i] & ~std::uint64_t{0xffffffff}) != key) i = (i + 1) & mask;
  if (table[i] == 0) {
    KORVANE_ASSERT(size_ < maxEntries(table.size()));
    ++size_;
  }
  // Release: pairs with the acquire of find. One word, so a reader sees
  // the entry whole or not at all.
  atomicRef(table[i]).store(key | slot, std::memory_order_release);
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

RoutingGraph& RoutingGraph::operator=(RoutingGraph&& other) noexcept {
  // Exclusive: no reader or writer uses either graph, so relaxed suffices.
  if (this == &other) return *this;
  layers_ = std::move(other.layers_);
  layer_count_ = std::exchange(other.layer_count_, 0);
  entry_id_ = std::exchange(other.entry_id_, 0);
  top_.store(other.top_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  node_count_.store(other.node_count_.exchange(0, std::memory_order_relaxed),
                    std::memory_order_relaxed);
  ef_construction_ = other.ef_construction_;
  code_words_ = other.code_words_;
  level_rng_ = other.level_rng_;
  build_scratch_ = std::move(other.build_scratch_);
  return *this;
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
  std::size_t bytes = build_scratch_.memoryBytes();
  for (std::size_t l = 0; l < layer_count_; ++l) {
    bytes += sizeof(Layer) + layers_[l]->memoryBytes();
  }
  return bytes;
}

std::size_t RoutingGraph::beamFor(std::size_t ef) const noexcept {
  return std::min(ef, nodeCount() + 1);
}

Status RoutingGraph::prepareScratch(TraversalScratch& scratch) const noexcept {
  return scratch.ensureCapacity(nodeCount() + 1, beamFor(ef_construction_));
}

std::expected<std::unique_ptr<Layer>, Error> RoutingGraph::makeLayer(bool dense) const noexcept {
  try {
    return std::make_unique<Layer>(Layer::empty(dense, code_words_));
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Status RoutingGraph::ensureLayerCount(std::size_t count) noexcept {
  if (count > layers_.size()) return std::unexpected(Error::CorruptIndex);
  while (layer_count_ < count) {
    auto layer = makeLayer(layer_count_ == 0);
    if (!layer) return std::unexpected(layer.error());
    layers_[layer_count_++] = std::move(*layer);
    publishTop();
  }
  return ok();
}

}  // namespace korvane
