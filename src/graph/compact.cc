// Graph compaction: the graph over the nodes that remain after removals,
// renumbered densely, with every list that named a removed node repaired.
//
// Repair, for one kept node p of one layer whose list names a removed node:
// the candidates are p's kept neighbours, then the kept neighbours of each
// removed neighbour (the nodes a search would have reached through it), in
// list order and without repeats; they are sorted by distance to p (stable,
// so equal distances keep that order) and p's list becomes what the
// diversity rule of insertion (selectNeighbors) takes from them. A list that
// names no removed node is kept as it is. Every new list depends on the old
// graph alone, never on another new list, so the lists are computed in
// parallel and the result is the same for every thread count.
#include <algorithm>
#include <atomic>
#include <limits>

#include "graph/graph.h"
#include "util/threads.h"

namespace korvane {

namespace {

// New id of a removed node in the old-to-new map.
constexpr std::uint32_t c_gone = std::numeric_limits<std::uint32_t>::max();
// A node's kept neighbours plus up to 32 neighbours of each removed one.
constexpr std::size_t c_max_repair_candidates = c_max_edges + c_max_edges * c_max_edges;
// Nodes a worker repairs per claim of work.
constexpr std::size_t c_repair_block = 512;

// Working memory of one repairing thread; allocated before any thread
// starts, so that the repair itself cannot fail.
struct RepairScratch {
  std::vector<Candidate> candidates;
  std::vector<Candidate> sorted;
  std::vector<std::uint64_t> keys;
  BitSet seen;  // old node ids already among the candidates

  [[nodiscard]] Status init(std::size_t node_count) noexcept {
    if (auto s = tryResize(candidates, c_max_repair_candidates); !s) return s;
    if (auto s = tryResize(sorted, c_max_repair_candidates); !s) return s;
    if (auto s = tryResize(keys, c_max_repair_candidates); !s) return s;
    return seen.resize(node_count);
  }
};

// The repaired list of the node at `slot` of `layer` (old ids) into `out`;
// returns its length.
std::uint32_t repairList(const Layer& layer, std::size_t slot, const BitSet& removed,
                         RepairScratch& rs, std::array<std::uint32_t, c_max_edges>& out) noexcept {
  const std::uint64_t self = layer.idAt(slot);
  const std::uint64_t* code = layer.codeWordsAt(slot);
  const std::span<const std::uint32_t> list = layer.links[slot].neighbors();
  std::size_t n = 0;
  rs.seen.set(self);
  auto offer = [&](std::uint64_t id) noexcept {
    if (removed.test(id) || rs.seen.test(id)) return;
    rs.seen.set(id);
    rs.candidates[n++] = Candidate{id, layer.distance(code, layer.wordsOf(id))};
  };
  for (const std::uint32_t nb : list) offer(nb);
  for (const std::uint32_t nb : list) {
    if (!removed.test(nb)) continue;
    for (const std::uint32_t next : layer.linksOf(nb).neighbors()) offer(next);
  }

  // Stable sort by distance without allocating: distance above, position
  // below, in one key.
  for (std::size_t i = 0; i < n; ++i) {
    rs.keys[i] = (std::uint64_t{rs.candidates[i].dist} << 32) | i;
  }
  std::sort(rs.keys.begin(), rs.keys.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) rs.sorted[i] = rs.candidates[rs.keys[i] & 0xffffffffU];

  // Leave the marks clear for the next node.
  rs.seen.unset(self);
  for (std::size_t i = 0; i < n; ++i) rs.seen.unset(rs.candidates[i].id);
  return selectNeighbors(layer, std::span<const Candidate>(rs.sorted.data(), n), out);
}

bool namesRemoved(std::span<const std::uint32_t> list, const BitSet& removed) noexcept {
  return std::any_of(list.begin(), list.end(), [&](std::uint32_t id) { return removed.test(id); });
}

}  // namespace

std::size_t RoutingGraph::recordBytes(const BitSet& marked) const noexcept {
  std::size_t bytes = 0;
  for (std::size_t l = 0; l < layer_count_; ++l) {
    const Layer& layer = *layers_[l];
    const std::size_t record =
        layer.codeBytes() + sizeof(NodeLinks) + (layer.dense ? 0 : sizeof(std::uint32_t));
    if (layer.dense) {
      bytes += record * std::min(marked.count(), layer.size());
      continue;
    }
    for (const std::uint32_t id : layer.ids) bytes += marked.test(id) ? record : 0;
  }
  return bytes;
}

std::expected<RoutingGraph, Error> RoutingGraph::compacted(const BitSet& removed,
                                                           std::size_t threads) const noexcept {
  RoutingGraph out = init(ef_construction_, code_words_);
  out.level_rng_ = level_rng_;

  // Old id -> new id, dense in id order.
  const std::size_t node_count = nodes();
  std::vector<std::uint32_t> new_of;
  if (auto s = tryResize(new_of, node_count); !s) return std::unexpected(s.error());
  std::size_t kept = 0;
  for (std::size_t id = 0; id < node_count; ++id) {
    new_of[id] = removed.test(id) ? c_gone : static_cast<std::uint32_t>(kept++);
  }
  if (kept == 0) return out;

  // The new top: the highest layer that keeps a node.
  std::size_t layer_count = 0;
  for (std::size_t l = 0; l < layer_count_; ++l) {
    const Layer& layer = *layers_[l];
    for (std::size_t s = 0; s < layer.size(); ++s) {
      if (new_of[layer.idAt(s)] != c_gone) {
        layer_count = l + 1;
        break;
      }
    }
  }

  // The new layers with their codes and ids, links still empty, and for
  // every new slot the old slot it comes from.
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<std::vector<std::uint32_t>> old_slot;
  if (auto s = tryReserve(layers, layer_count); !s) return std::unexpected(s.error());
  if (auto s = tryResize(old_slot, layer_count); !s) return std::unexpected(s.error());
  std::size_t work = 0;  // blocks of every layer
  for (std::size_t l = 0; l < layer_count; ++l) {
    const Layer& from = *layers_[l];
    auto made = makeLayer(l == 0);
    if (!made) return std::unexpected(made.error());
    layers.push_back(std::move(*made));  // reserved
    Layer& to = *layers.back();
    std::size_t count = 0;
    for (std::size_t s = 0; s < from.size(); ++s) count += new_of[from.idAt(s)] != c_gone;
    if (auto s = to.codes.reserve(count); !s) return std::unexpected(s.error());
    if (auto s = to.links.reserve(count); !s) return std::unexpected(s.error());
    if (auto s = tryReserve(old_slot[l], count); !s) return std::unexpected(s.error());
    if (!to.dense) {
      if (auto s = to.ids.reserve(count); !s) return std::unexpected(s.error());
      if (auto s = to.slot_by_id.reserve(count); !s) return std::unexpected(s.error());
    }
    for (std::size_t s = 0; s < from.size(); ++s) {
      const std::uint32_t id = new_of[from.idAt(s)];
      if (id == c_gone) continue;
      const auto slot = static_cast<std::uint32_t>(to.codes.size());
      to.codes.append(from.codeWordsAt(s));  // reserved
      old_slot[l].push_back(static_cast<std::uint32_t>(s));
      if (!to.dense) {
        to.ids.append(&id);
        to.slot_by_id.insertReserved(id, slot);
      }
    }
    // The lists are written below, slot by slot, by the repair workers;
    // the joins publish them (the new graph has no reader yet).
    to.links.resizeUnpublished(count);
    work += (count + c_repair_block - 1) / c_repair_block;
  }

  // The lists, in blocks of new slots taken by whichever worker is free.
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(work, 1));
  std::vector<RepairScratch> scratch;
  if (auto s = tryResize(scratch, workers); !s) return std::unexpected(s.error());
  for (RepairScratch& rs : scratch) {
    if (auto s = rs.init(node_count); !s) return std::unexpected(s.error());
  }
  std::vector<std::thread> handles;
  if (auto s = tryReserve(handles, workers); !s) return std::unexpected(s.error());
  // Hands out block numbers; fetch_add gives each number to one worker.
  // Relaxed: the blocks' results are published to this thread by the joins.
  std::atomic<std::size_t> next_block{0};
  auto repair = [&](std::size_t t) noexcept {
    RepairScratch& rs = scratch[t];
    for (;;) {
      std::size_t block = next_block.fetch_add(1, std::memory_order_relaxed);
      std::size_t l = 0;
      for (; l < layer_count; ++l) {
        const std::size_t blocks = (layers[l]->size() + c_repair_block - 1) / c_repair_block;
        if (block < blocks) break;
        block -= blocks;
      }
      if (l == layer_count) return;
      const Layer& from = *layers_[l];
      Layer& to = *layers[l];
      const std::size_t first = block * c_repair_block;
      const std::size_t last = std::min(first + c_repair_block, to.size());
      for (std::size_t slot = first; slot < last; ++slot) {
        const std::uint32_t old = old_slot[l][slot];
        NodeLinks links = from.links[old];
        if (namesRemoved(links.neighbors(), removed)) {
          links.ids.fill(0);
          links.count = repairList(from, old, removed, rs, links.ids);
        }
        for (std::uint32_t e = 0; e < links.count; ++e) links.ids[e] = new_of[links.ids[e]];
        *to.links.at(slot) = LinkRecord{links, 0};
      }
    }
  };
  if (auto s = runOnThreads(workers, handles, repair); !s) return std::unexpected(s.error());

  for (std::size_t l = 0; l < layer_count; ++l) out.layers_[l] = std::move(layers[l]);
  out.layer_count_ = layer_count;
  // The entry point stays when it is kept (it is then on the top layer,
  // which is kept too); otherwise the first node of the new top layer.
  out.entry_id_ = new_of[entry_id_] != c_gone ? new_of[entry_id_]
                                               : out.layers_[layer_count - 1]->idAt(0);
  out.publishNodes(kept);
  out.publishTop();
  return out;
}

}  // namespace korvane
