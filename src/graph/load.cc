// Loading a stored graph: appending its layers and records as they were
// written, and the check of every invariant, which a loaded graph must
// pass before search or insertion may rely on it.
#include <algorithm>
#include <array>

#include "graph/graph.h"

namespace korvane {

Status RoutingGraph::appendLayerForLoad() noexcept { return ensureLayerCount(layer_count_ + 1); }

Status RoutingGraph::appendNodeForLoad(std::size_t layer_idx, const GraphNode& node) noexcept {
  if (layer_idx >= layer_count_) return std::unexpected(Error::CorruptIndex);
  Layer& layer = *layers_[layer_idx];
  // A dense layer holds node i at slot i and keeps no ids; ids beyond 32
  // bits cannot be a node's; a record holds at most c_max_edges links.
  if (layer.dense ? node.id != layer.size() : node.id >= c_max_layer_nodes - 1) {
    return std::unexpected(Error::CorruptIndex);
  }
  if (node.links.count > c_max_edges) return std::unexpected(Error::CorruptIndex);
  if (node.code.words != layer.code_words) return std::unexpected(Error::CorruptIndex);
  return layer.addNode(node);
}

void RoutingGraph::finishLoad(std::uint64_t entry_id, std::size_t node_count) noexcept {
  entry_id_ = entry_id;
  publishNodes(node_count);
  publishTop();
}

Status RoutingGraph::checkInvariants() const noexcept {
  if (brokenInvariant() != nullptr) return std::unexpected(Error::CorruptIndex);
  return ok();
}

// Each check reads only what the checks before it have shown to exist: the
// lookups in a layer come after its arrays are known to agree in length,
// and every id looked up is first shown to be in the layer.
const char* RoutingGraph::brokenInvariant() const noexcept {
  if (ef_construction_ < c_min_ef_construction) return "ef_construction is below 32";
  const std::size_t node_count = nodes();
  if (layer_count_ == 0) return node_count != 0 ? "nodes without a layer" : nullptr;

  const Layer& base = *layers_[0];
  if (!base.dense || !base.slot_by_id.empty() || !base.ids.empty()) {
    return "layer 0 is not addressed by id";
  }
  if (base.size() != node_count) return "layer 0 does not hold every node";

  for (std::size_t k = 0; k < layer_count_; ++k) {
    const Layer& layer = *layers_[k];
    if (k > 0 && layer.dense) return "a layer above 0 is addressed by id";
    if (layer.size() >= c_max_layer_nodes) return "a layer holds 2^32 nodes or more";
    if (layer.code_words != code_words_ || layer.codes.stride() != code_words_ ||
        layer.codes.size() != layer.size() ||
        (!layer.dense && layer.ids.size() != layer.size())) {
      return "a layer's arrays differ in length";
    }
    // Appending a record overwrites the map entry of an id already there:
    // fewer entries than records is an id added twice.
    if (!layer.dense && layer.slot_by_id.size() != layer.size()) return "a layer holds an id twice";

    // The nodes first, then their links: a node that is not where it
    // should be is named as such, not as someone's stray neighbour.
    for (std::size_t s = 0; s < layer.size() && !layer.dense; ++s) {
      const std::uint64_t id = layer.idAt(s);
      // With as many map entries as records and every record found at its
      // own slot, the map holds exactly the layer's ids, each once.
      const std::optional<std::uint32_t> slot = layer.slot_by_id.find(id);
      if (slot != s) return "a layer holds an id twice";
      const Layer& below = *layers_[k - 1];
      if (!below.contains(id)) return "a node is missing from the layer below";
      if (!(below.bitsOf(id) == layer.codeAt(s))) {
        return "a node's code differs from the layer below";
      }
    }
    for (std::size_t s = 0; s < layer.size(); ++s) {
      const std::uint64_t id = layer.idAt(s);
      const NodeLinks& links = layer.links[s];
      if (links.count > c_max_edges) return "more than 32 edges";
      std::array<std::uint32_t, c_max_edges> sorted{};
      for (std::uint32_t e = 0; e < links.count; ++e) {
        const std::uint32_t nb = links.ids[e];
        if (nb == id) return "a node is its own neighbour";
        if (!layer.contains(nb)) return "a neighbour is not in its layer";
        sorted[e] = nb;
      }
      std::sort(sorted.begin(), sorted.begin() + links.count);
      if (std::adjacent_find(sorted.begin(), sorted.begin() + links.count) !=
          sorted.begin() + links.count) {
        return "a neighbour is listed twice";
      }
    }
  }

  if (node_count > 0 && !layers_[layer_count_ - 1]->contains(entry_id_)) {
    return "the entry point is not in the top layer";
  }
  return nullptr;
}

}  // namespace korvane
