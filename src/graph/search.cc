// Graph search: the greedy descent through the upper layers, the beam
// search of one layer and the routed search that combines them.
#include <algorithm>

#include "graph/graph.h"

namespace korvane {

namespace {

// Stable ascending sort by distance with `aux` (at least v.size() entries)
// as the merge buffer, so that no search allocates: insertion-sorted runs,
// then bottom-up merges that take from the left run on ties.
void stableSortByDist(std::span<Candidate> v, std::span<Candidate> aux) noexcept {
  constexpr std::size_t c_run = 16;
  const std::size_t n = v.size();
  for (std::size_t start = 0; start < n; start += c_run) {
    const std::size_t end = std::min(start + c_run, n);
    for (std::size_t i = start + 1; i < end; ++i) {
      const Candidate x = v[i];
      std::size_t j = i;
      for (; j > start && closer(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
  }
  Candidate* src = v.data();
  Candidate* dst = aux.data();
  for (std::size_t width = c_run; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, out = lo;
      while (a < mid && b < hi) dst[out++] = closer(src[b], src[a]) ? src[b++] : src[a++];
      while (a < mid) dst[out++] = src[a++];
      while (b < hi) dst[out++] = src[b++];
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::copy(src, src + n, v.data());
}

}  // namespace

std::uint64_t greedyDescend(const Layer& layer, CodeRef query, std::uint64_t start_id,
                            TraversalStats& stats, std::uint64_t limit) noexcept {
  const std::uint64_t* q = query.data;
  std::uint64_t cur_id = start_id;
  std::uint32_t cur_dist = layer.distance(q, layer.wordsOf(cur_id));
  ++stats.nodes_evaluated;
  NodeLinks list;
  for (;;) {
    // The pass scans the list of the node it started from, even after
    // cur_id has moved on: each neighbour is compared with the best so far.
    layer.readLinks(layer.slotOf(cur_id), list);
    const std::span<const std::uint32_t> neighbors = list.neighbors();
    stats.nodes_evaluated += neighbors.size();
    bool improved = false;
    for (const std::uint64_t nb : neighbors) {
      if (nb >= limit) continue;
      const std::uint32_t d = layer.distance(q, layer.wordsOf(nb));
      if (d < cur_dist) {
        cur_dist = d;
        cur_id = nb;
        improved = true;
      }
    }
    // Distances fall strictly with every move, so the walk ends without a
    // visited set.
    if (!improved) return cur_id;
  }
}

namespace {

// The neighbours of the node at `slot` that a traversal bounded by `limit`
// may visit, left in list.ids[0 .. count), with their codes, prefetched:
// sparse layers look each slot up once, for the prefetch and the distance
// both. Returns how many.
//
// Layer::readLinks fused with the gathering, so that the list is read once:
// the same sequence lock, but the codes are looked up and prefetched before
// the second version read confirms the copy. That is safe on a copy a
// rewrite overlapped: an id below the limit read from the list is a node
// of layer 0 whose code is published, and in a sparse layer an id the map
// does not know (a torn copy may show a zero past the old count) is
// skipped; the pass then runs again on the new list.
inline std::size_t gatherNeighbors(const Layer& layer, std::size_t slot, std::uint64_t limit,
                                   NodeLinks& list,
                                   std::array<const std::uint64_t*, c_max_edges>& codes) noexcept {
  const LinkRecord& record = layer.links[slot];
  const std::size_t code_bytes = layer.codeBytes();
  for (;;) {
    // The orders of Layer::tryReadLinks, for the same reasons.
    const std::uint32_t before = atomicRef(record.version).load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      // A rewrite under way: wait for it the way readLinks does.
      layer.readLinks(slot, list);
      continue;
    }
    const std::uint32_t count = std::min(atomicRef(record.count).load(std::memory_order_acquire),
                                         static_cast<std::uint32_t>(c_max_edges));
    std::size_t edges = 0;
    for (std::uint32_t e = 0; e < count; ++e) {
      const std::uint32_t nb = atomicRef(record.ids[e]).load(std::memory_order_acquire);
      if (nb >= limit) continue;
      std::size_t nb_slot = nb;
      if (!layer.dense) {
        const std::optional<std::uint32_t> found = layer.slot_by_id.find(nb);
        if (!found) continue;
        nb_slot = *found;
      }
      list.ids[edges] = nb;
      codes[edges] = layer.codeWordsAt(nb_slot);
      prefetchWords(codes[edges], code_bytes);
      ++edges;
    }
    if (atomicRef(record.version).load(std::memory_order_relaxed) == before) return edges;
  }
}

}  // namespace

std::span<const Candidate> searchLayer(const Layer& layer, CodeRef query,
                                       std::uint64_t entry_id, std::size_t ef,
                                       TraversalScratch& scratch, std::uint64_t limit) noexcept {
  // The result set can never hold more nodes than the layer has, so a wider
  // beam changes nothing and only the narrower one needs storage.
  ef = std::min(ef, layer.size());
  if (ef == 0) return {};

  TraversalStats& stats = scratch.stats_;
  scratch.beginVisits();
  BinaryHeap<Candidate, closer> queue{scratch.cand_buf_.span(), 0};
  BinaryHeap<Candidate, farther> best{scratch.result_buf_.span().first(ef), 0};

  const std::uint64_t* q = query.data;
  const Candidate entry{entry_id, layer.distance(q, layer.wordsOf(entry_id))};
  ++stats.nodes_evaluated;
  scratch.markVisited(entry_id);
  queue.push(entry);
  best.push(entry);

  NodeLinks list;
  std::array<const std::uint64_t*, c_max_edges> codes;
  while (const std::optional<Candidate> current = queue.pop()) {
    // A tie with the farthest kept node does not end the search.
    if (best.full() && current->dist > best.items[0].dist) break;

    const std::size_t edges = gatherNeighbors(layer, layer.slotOf(current->id), limit, list, codes);
    for (std::size_t e = 0; e < edges; ++e) {
      const std::uint64_t nb = list.ids[e];
      if (scratch.isVisited(nb)) continue;
      // Marked even when rejected below: this search never reconsiders it.
      scratch.markVisited(nb);
      ++stats.nodes_evaluated;
      const Candidate c{nb, layer.distance(q, codes[e])};
      if (!best.full()) {
        best.push(c);
        queue.push(c);
      } else if (c.dist < best.items[0].dist) {
        (void)best.pop();
        best.push(c);
        queue.push(c);
      }
    }
  }

  // The queue's storage is free now and at least as long as the layer.
  const std::span<Candidate> found = best.items.first(best.len);
  stableSortByDist(found, scratch.cand_buf_.span());
  return found;
}

bool RoutingGraph::descend(CodeRef query, std::size_t m, TraversalScratch& scratch,
                           const GraphView& state, std::uint64_t& start,
                           std::size_t& ef) const noexcept {
  const std::size_t n = state.node_count;
  if (n == 0 || m == 0 || state.layer_count == 0) return false;
  ef = std::min(m, n);
  if (!scratch.fits(n, ef)) return false;

  // Only the view's layers and nodes: the writer put both in place before
  // publishing them.
  scratch.stats_ = TraversalStats{state.layer_count, 0};
  start = state.entry_id;
  for (std::size_t l = state.layer_count - 1; l >= 1; --l) {
    start = greedyDescend(*layers_[l], query, start, scratch.stats_, n);
  }
  return true;
}

std::span<const Candidate> RoutingGraph::route(CodeRef query, std::size_t m,
                                               TraversalScratch& scratch,
                                               const GraphView& state) const noexcept {
  std::uint64_t start = 0;
  std::size_t ef = 0;
  if (!descend(query, m, scratch, state, start, ef)) return {};
  return searchLayer(*layers_[0], query, start, ef, scratch, state.node_count);
}

}  // namespace korvane

namespace korvane {

std::span<const Candidate> searchLayerFiltered(const Layer& layer, CodeRef query,
                                               std::uint64_t entry_id, std::size_t ef,
                                               const NodeFilter& filter,
                                               TraversalScratch& scratch,
                                               std::uint64_t limit) noexcept {
  ef = std::min(ef, layer.size());
  if (ef == 0) return {};

  TraversalStats& stats = scratch.stats_;
  scratch.beginVisits();
  // Every node enters the queue at most once (it is marked on entry), so
  // the queue needs no more room than the layer has nodes.
  BinaryHeap<Candidate, closer> queue{scratch.cand_buf_.span(), 0};
  BinaryHeap<Candidate, farther> best{scratch.result_buf_.span().first(ef), 0};

  const std::uint64_t* q = query.data;
  const Candidate entry{entry_id, layer.distance(q, layer.wordsOf(entry_id))};
  ++stats.nodes_evaluated;
  scratch.markVisited(entry_id);
  queue.push(entry);
  if (filter(entry_id)) best.push(entry);

  NodeLinks list;
  std::array<const std::uint64_t*, c_max_edges> codes;
  while (const std::optional<Candidate> current = queue.pop()) {
    // As in searchLayer; while fewer than ef allowed nodes are kept the
    // walk goes on, however far it has to go.
    if (best.full() && current->dist > best.items[0].dist) break;

    const std::size_t edges = gatherNeighbors(layer, layer.slotOf(current->id), limit, list, codes);
    for (std::size_t e = 0; e < edges; ++e) {
      const std::uint64_t nb = list.ids[e];
      if (scratch.isVisited(nb)) continue;
      scratch.markVisited(nb);
      ++stats.nodes_evaluated;
      const Candidate c{nb, layer.distance(q, codes[e])};
      // A refused node is walked through under the rule an allowed one is
      // kept by, but never kept.
      if (best.full() && !(c.dist < best.items[0].dist)) continue;
      if (filter(nb)) {
        if (best.full()) (void)best.pop();
        best.push(c);
      }
      queue.push(c);
    }
  }

  const std::span<Candidate> found = best.items.first(best.len);
  stableSortByDist(found, scratch.cand_buf_.span());
  return found;
}

std::span<const Candidate> RoutingGraph::routeFiltered(CodeRef query, std::size_t m,
                                                       const NodeFilter& filter,
                                                       TraversalScratch& scratch,
                                                       const GraphView& state) const noexcept {
  // The descent through the upper layers is not filtered: it only finds
  // where to start.
  std::uint64_t start = 0;
  std::size_t ef = 0;
  if (!descend(query, m, scratch, state, start, ef)) return {};
  return searchLayerFiltered(*layers_[0], query, start, ef, filter, scratch, state.node_count);
}

}  // namespace korvane
