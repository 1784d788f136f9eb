// graph: the layered proximity graph over routing codes that every search
// walks and every insertion links into, and the scratch memory of one
// traversal.
//
// Memory layout:
//
//   RoutingGraph
//     layers[0]            dense: node id i sits at slot i; holds every node
//       codes[slot]        its code, code_words words at code_words * slot,
//                          contiguous and 64-byte aligned (6 cache lines each
//                          at the default width): what a search reads
//                          distances from and prefetches; each code is
//                          stored once per layer
//       links[slot]        NodeLinks {32 neighbour ids as u32, count}: 132
//                          bytes, two or three cache lines
//       ids                empty (the id is the slot)
//       slot_by_id         empty
//     layers[1 ..]         sparse, geometrically shrinking subsets: ids[slot]
//                          names the node, slot_by_id (u64 -> u32) finds it
//     entry_id             a node of the top layer where every walk starts
//     build_scratch        working memory of one-at-a-time insertion
//
//   A node present in several layers has one record per layer, each with its
//   own neighbour list. Edges are directed.
//
// Invariants (checkInvariants verifies all of them):
//   1. Layer 0 holds exactly the ids 0 .. node_count - 1, id i at slot i.
//   2. node_count > 0 implies at least one layer; only layer 0 is dense.
//   3. In every layer codes (code_words words each), links (and, sparse,
//      ids) have one entry per slot; every layer has the graph's code width.
//   4. A sparse layer's slot_by_id maps each of its ids to its slot and holds
//      nothing else; no layer holds an id twice; a layer holds < 2^32 nodes
//      (so node ids, and neighbour ids, fit 32 bits).
//   5. A node of layer k is a node of every layer below k, with the same code.
//   6. A node's neighbours are nodes of the same layer, never the node
//      itself, each listed once; edge_count <= 32.
//   7. node_count > 0 implies entry_id is a node of the top layer.
//   8. ef_construction >= 32.
//
// Thread safety: route, planInsert and compacted (and the free traversal
// functions) only read the graph; any number of threads may run them at
// once, each with its own TraversalScratch, while no thread modifies the
// graph. Every other non-const operation needs exclusive access. The graph
// takes no lock; compacted starts its own threads and joins them.
//
// Allocation: route, planInsert, greedyDescend, searchLayer,
// selectNeighbors and linkBack never allocate. Insertions are all or
// nothing: every container they will touch is reserved before the first
// change, so an OutOfMemory leaves the graph exactly as it was, level
// generator included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "util/assert.h"
#include "util/bit_set.h"
#include "codes/bitvec.h"
#include "util/hash_map.h"
#include "graph/candidate.h"
#include "util/heap.h"
#include "util/alloc.h"
#include "util/buffer.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/random.h"

namespace korvane {

// Highest level a node can have; a graph never has more than 32 layers.
inline constexpr std::size_t c_max_level = 31;
// -1 / ln(32) as the double nearest -0.28853900817779266: a level is
// trunc(ln(u) * c_level_factor).
inline constexpr double c_level_factor = -0.28853900817779266;
// Insertion searches never use a narrower beam than this.
inline constexpr std::size_t c_min_ef_construction = 32;
// Levels 0 .. c_plan_levels - 1 can be planned ahead of insertion.
inline constexpr std::size_t c_plan_levels = 4;
// A layer addresses its records with 32-bit slots: it holds fewer nodes.
inline constexpr std::size_t c_max_layer_nodes = std::size_t{1} << 32;

// Diagnostic counters of the last traversal. Nothing in the system reads
// them back; tests and benchmarks do.
struct TraversalStats {
  // Number of layers when the last routed search began.
  std::size_t layers_traversed = 0;
  // Node distance evaluations counted since then.
  std::size_t nodes_evaluated = 0;
};

// The out-links of one node in one layer: the first `count` entries of
// `ids` are its neighbours' node ids. A fresh record has 32 zero entries and
// count 0.
struct NodeLinks {
  std::array<std::uint32_t, c_max_edges> ids;
  std::uint32_t count;

  std::span<const std::uint32_t> neighbors() const noexcept {
    return {ids.data(), count < c_max_edges ? count : c_max_edges};
  }
  friend bool operator==(const NodeLinks&, const NodeLinks&) = default;
};

// One node of one layer as a whole: what a file stores and a loader adds.
// The code is referred to, not held: adding the node copies it.
struct GraphNode {
  std::uint64_t id;
  CodeRef code;
  NodeLinks links;

  static GraphNode fresh(std::uint64_t id, CodeRef code) noexcept {
    return GraphNode{id, code, NodeLinks{{}, 0}};
  }
};

// Allocator for the code array of a layer: 64-byte alignment puts every
// code whose size is a multiple of 64 bytes (384 at the default width) on
// whole cache lines. Goes through the global
// operator new like any container allocation.
template <class T>
struct CacheAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t c_alignment{64};

  CacheAlignedAllocator() noexcept = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), c_alignment));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, c_alignment); }

  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// One level of the graph. A node's slot indexes its code in `codes` (words
// code_words * slot ...), its links in `links` and, in a sparse layer, its
// id in `ids`. Distances go through `hamming`, the kernel for the width.
//
// Lookups take an id the layer holds (precondition, asserted): a dense
// layer uses the id as the slot, a sparse one asks slot_by_id. References
// stay valid until the next append to the layer.
struct Layer {
  std::vector<std::uint64_t, CacheAlignedAllocator<std::uint64_t>> codes;
  std::vector<NodeLinks> links;
  std::vector<std::uint32_t> ids;     // sparse layers only
  HashMap<std::uint32_t> slot_by_id;  // sparse layers only
  bool dense = false;
  std::size_t code_words = BitVector::c_words;
  HammingKernel hamming = &hammingDistance;

  // An empty layer of codes of `code_words` words.
  static Layer empty(bool dense, std::size_t code_words) noexcept {
    Layer layer;
    layer.dense = dense;
    layer.code_words = code_words;
    layer.hamming = hammingKernelFor(code_words);
    return layer;
  }

  std::size_t size() const noexcept { return links.size(); }
  // Bytes the layer's arrays and map hold.
  std::size_t memoryBytes() const noexcept {
    return codes.capacity() * sizeof(std::uint64_t) + links.capacity() * sizeof(NodeLinks) +
           ids.capacity() * sizeof(std::uint32_t) + slot_by_id.memoryBytes();
  }
  std::size_t codeBytes() const noexcept { return code_words * sizeof(std::uint64_t); }
  // The words of the code at `slot` (< size()).
  const std::uint64_t* codeWordsAt(std::size_t slot) const noexcept {
    return codes.data() + code_words * slot;
  }
  CodeRef codeAt(std::size_t slot) const noexcept { return {codeWordsAt(slot), code_words}; }
  // Hamming distance of two codes of the layer's width.
  std::uint32_t distance(const std::uint64_t* a, const std::uint64_t* b) const noexcept {
    return hamming(code_words, a, b);
  }

  // Whether the layer holds `id`; unlike the lookups, valid for any id.
  bool contains(std::uint64_t id) const noexcept {
    return dense ? id < links.size() : slot_by_id.contains(id);
  }
  // The node id at `slot` (< size()).
  std::uint64_t idAt(std::size_t slot) const noexcept { return dense ? slot : ids[slot]; }

  std::uint32_t slotOf(std::uint64_t id) const noexcept {
    KORVANE_ASSERT(contains(id));
    if (dense) return static_cast<std::uint32_t>(id);
    const std::uint32_t* slot = slot_by_id.find(id);
    // An absent id (a broken precondition) reads slot 0 in release builds.
    return slot != nullptr ? *slot : 0;
  }
  const NodeLinks& linksOf(std::uint64_t id) const noexcept { return links[slotOf(id)]; }
  NodeLinks& linksOfMut(std::uint64_t id) noexcept { return links[slotOf(id)]; }
  const std::uint64_t* wordsOf(std::uint64_t id) const noexcept {
    return codeWordsAt(slotOf(id));
  }
  CodeRef bitsOf(std::uint64_t id) const noexcept { return codeAt(slotOf(id)); }

  // Makes sure one more record can be appended by addNodeReserved without
  // allocating. OutOfMemory leaves the layer's contents unchanged.
  [[nodiscard]] Status reserveOne() noexcept { return reserveMore(1); }
  // The same for `count` more nodes: each container grows to at least what
  // they need, geometrically.
  [[nodiscard]] Status reserveMore(std::size_t count) noexcept;
  // Appends `node` at slot size(); in a sparse layer maps node.id to that
  // slot (overwriting an earlier entry). Preconditions: reserveOne
  // succeeded since the last append; node.id and its neighbours are below
  // 2^32; node.code has code_words words. Checks no duplicate and, in a dense layer, no id order: both are
  // the caller's duty.
  void addNodeReserved(const GraphNode& node) noexcept;
  // reserveOne, then addNodeReserved: the three containers stay consistent
  // when it fails.
  [[nodiscard]] Status addNode(const GraphNode& node) noexcept;
};

// The nodes a filtered traversal may return: allows(state, id) is true for
// those. A function and its state rather than a template, so that the
// filtered walk is one compiled function like the plain one. The function
// must not throw and must give the same answer every time it is asked about
// a node during one traversal.
struct NodeFilter {
  bool (*allows)(const void* state, std::uint64_t node) noexcept;
  const void* state;

  bool operator()(std::uint64_t node) const noexcept { return allows(state, node); }
};

// Reusable working memory of one traversal at a time: the visited marks
// (one bit per internal node id, on every layer), the storage of the
// candidate queue and the storage of the result set. Move-only; the empty
// value owns nothing. Grown by ensureCapacity, never shrunk.
class TraversalScratch {
 public:
  TraversalScratch() noexcept = default;
  TraversalScratch(const TraversalScratch&) = delete;
  TraversalScratch& operator=(const TraversalScratch&) = delete;
  TraversalScratch(TraversalScratch&&) noexcept = default;
  TraversalScratch& operator=(TraversalScratch&&) noexcept = default;
  ~TraversalScratch() = default;

  // Grows each part independently to exactly what is asked when it is
  // smaller: `node_count` visit marks, `node_count` queue entries, `ef`
  // result entries. Contents are not kept. OutOfMemory leaves the scratch
  // safe to release and to grow again (a buffer is released before its
  // replacement is allocated, never twice).
  [[nodiscard]] Status ensureCapacity(std::size_t node_count, std::size_t ef) noexcept;

  const TraversalStats& stats() const noexcept { return stats_; }
  // The number of nodes the visit marks cover.
  std::size_t visitedBits() const noexcept { return visit_marks_.size(); }
  std::size_t candidateCapacity() const noexcept { return cand_buf_.size(); }
  std::size_t resultCapacity() const noexcept { return result_buf_.size(); }

  // Bytes the marks and the two buffers hold.
  std::size_t memoryBytes() const noexcept {
    return visit_marks_.size() + (cand_buf_.size() + result_buf_.size()) * sizeof(Candidate);
  }

  // Whether a graph search over `node_count` nodes with result sets of up
  // to `ef` entries fits.
  bool fits(std::size_t node_count, std::size_t ef) const noexcept {
    return visit_marks_.size() >= node_count && cand_buf_.size() >= node_count &&
           result_buf_.size() >= ef;
  }

 private:
  friend class RoutingGraph;
  friend std::span<const Candidate> searchLayer(const Layer&, CodeRef, std::uint64_t,
                                                std::size_t, TraversalScratch&) noexcept;
  friend std::span<const Candidate> searchLayerFiltered(const Layer&, CodeRef,
                                                        std::uint64_t, std::size_t,
                                                        const NodeFilter&,
                                                        TraversalScratch&) noexcept;

  // Visit marks: node i has been visited by the running layer search when
  // visit_marks_[i] == visit_epoch_. A search starts by advancing the epoch,
  // which unmarks every node at once; only when the 8-bit epoch wraps (once
  // every 255 searches) are the marks cleared, so that a search costs what
  // it visits, not what the graph holds. Marks are zero when allocated.
  void beginVisits() noexcept {
    if (++visit_epoch_ == 0) {
      std::memset(visit_marks_.data(), 0, visit_marks_.size());
      visit_epoch_ = 1;
    }
  }
  bool isVisited(std::uint64_t id) const noexcept { return visit_marks_[id] == visit_epoch_; }
  void markVisited(std::uint64_t id) noexcept { visit_marks_[id] = visit_epoch_; }

  Buffer<std::uint8_t> visit_marks_;
  std::uint8_t visit_epoch_ = 0;
  Buffer<Candidate> cand_buf_;
  Buffer<Candidate> result_buf_;
  TraversalStats stats_;
};

// The precomputed links of one node for levels 0 .. 3. The all-zero value
// is the unplanned plan.
struct InsertPlan {
  std::size_t level = 0;
  std::array<NodeLinks, c_plan_levels> links{};
  bool planned = false;
};

// Traversal steps. They read the layer only and allocate nothing.

// Greedy walk from `start_id` (a node of the layer): each pass scans the
// whole list of the node it started from and moves to the first strictly
// nearer neighbour of smallest distance; stops when none is strictly
// nearer. Counts the start node and every scanned list in full.
std::uint64_t greedyDescend(const Layer& layer, CodeRef query, std::uint64_t start_id,
                            TraversalStats& stats) noexcept;

// Best-first beam search of width min(ef, layer size) from `entry_id` (a node
// of the layer). Returns up to that many nodes, nearest first (stable on
// ties), as a range of the scratch's result storage, valid until the next
// traversal with this scratch. An empty layer or ef = 0 gives an empty range.
// Precondition: the scratch fits the graph the layer belongs to (visited
// bits and queue entries for every node id, result entries for the beam).
std::span<const Candidate> searchLayer(const Layer& layer, CodeRef query,
                                       std::uint64_t entry_id, std::size_t ef,
                                       TraversalScratch& scratch) noexcept;

// The beam search of searchLayer restricted to the nodes `filter` allows:
// only they enter the result set, but every node is walked through, so the
// walk crosses regions the filter excludes. A node the filter refuses enters
// the candidate queue under the rule an allowed node enters the result set
// by (while fewer than ef allowed nodes are kept, or when nearer than the
// farthest kept), so the walk ends only once ef allowed nodes are kept and
// nothing nearer than the farthest of them is left to expand. The number of
// nodes walked therefore grows as allowed nodes get rarer: about ef divided
// by the share of allowed nodes near the query, and the whole reachable
// layer when fewer than ef are allowed. Returns up to min(ef, allowed nodes
// reached) allowed nodes, nearest first (stable on ties), as a range of the
// scratch's result storage. Preconditions as searchLayer.
std::span<const Candidate> searchLayerFiltered(const Layer& layer, CodeRef query,
                                               std::uint64_t entry_id, std::size_t ef,
                                               const NodeFilter& filter,
                                               TraversalScratch& scratch) noexcept;

// The diversity rule. `candidates` are sorted by ascending distance to the
// base node. A candidate is taken in the first pass unless it lies strictly
// nearer to an already chosen one than to the base, or has exactly its code;
// a second pass tops the list up with the skipped ones in order. Returns the
// count written to `out`, min(32, distinct candidate ids).
std::uint32_t selectNeighbors(const Layer& layer, std::span<const Candidate> candidates,
                              std::array<std::uint32_t, c_max_edges>& out) noexcept;

// Adds the edge from_id -> to_id. A list with room gets it at the end; a
// full one is rebuilt by selectNeighbors over its 32 neighbours and to_id,
// which drops exactly one of the 33 (possibly to_id). Both ids are nodes of
// the layer.
void linkBack(Layer& layer, std::uint64_t from_id, std::uint64_t to_id) noexcept;

// Draws one level, 0 .. 31, from `rng`: with u = 1 − uniformDouble(rng) in
// (0, 1], the level is trunc(ln(u) * c_level_factor), capped at 31, so a
// node reaches level L or more with probability 32^-L.
std::size_t drawLevel(Xoshiro256pp& rng) noexcept;

// The layered graph. Move-only; fields are private so that the invariants
// above hold between calls.
class RoutingGraph {
 public:
  // An empty graph of codes of `code_words` words (at least 1): no layers,
  // entry_id 0, node_count 0, ef_construction = max(ef_construction, 32),
  // the level generator in its fixed initial state. Allocates nothing.
  // Every code given to the graph has code_words words.
  static RoutingGraph init(std::size_t ef_construction,
                           std::size_t code_words = BitVector::c_words) noexcept;

  RoutingGraph(const RoutingGraph&) = delete;
  RoutingGraph& operator=(const RoutingGraph&) = delete;
  RoutingGraph(RoutingGraph&&) noexcept = default;
  RoutingGraph& operator=(RoutingGraph&&) noexcept = default;
  ~RoutingGraph() = default;

  std::size_t nodeCount() const noexcept { return node_count_; }
  std::uint64_t entryId() const noexcept { return entry_id_; }
  std::size_t efConstruction() const noexcept { return ef_construction_; }
  std::size_t codeWords() const noexcept { return code_words_; }
  std::size_t layerCount() const noexcept { return layers_.size(); }
  // Precondition: i < layerCount().
  const Layer& layer(std::size_t i) const noexcept {
    KORVANE_ASSERT(i < layers_.size());
    return layers_[i];
  }
  const TraversalScratch& buildScratch() const noexcept { return build_scratch_; }
  // Bytes the layers and the build scratch hold.
  std::size_t memoryBytes() const noexcept;
  // Room in layer 0 for `count` more nodes, reserved ahead of a batch of
  // insertions (nothing while the graph has no layer). OutOfMemory changes
  // nothing the graph holds.
  [[nodiscard]] Status reserveNodes(std::size_t count) noexcept {
    return layers_.empty() ? ok() : layers_[0].reserveMore(count);
  }

  // The beam width a search over the current graph needs room for when its
  // requested width is `ef`: min(ef, node count + 1). An insertion search
  // never holds more nodes than one layer has.
  std::size_t beamFor(std::size_t ef) const noexcept;

  // Grows `scratch` for planInsert on this graph: node count + 1 nodes and
  // a beam of beamFor(ef_construction). OutOfMemory as ensureCapacity.
  [[nodiscard]] Status prepareScratch(TraversalScratch& scratch) const noexcept;

  // Up to min(m, node count) nodes near `query`, nearest first: a greedy
  // descent through the upper layers, then a beam of that width on layer 0.
  // An empty graph or m = 0 gives an empty range and leaves the counters
  // alone; otherwise the counters restart. The range lies in the scratch and
  // is valid until its next traversal. Precondition:
  // scratch.ensureCapacity(nodeCount(), m) since the graph last grew; a
  // scratch that does not fit yields an empty range.
  std::span<const Candidate> route(CodeRef query, std::size_t m,
                                   TraversalScratch& scratch) const noexcept;

  // As route, with the beam of layer 0 restricted to the nodes `filter`
  // allows (searchLayerFiltered): up to min(m, node count) allowed nodes,
  // nearest first. The descent through the upper layers is not filtered:
  // it only finds where to start.
  std::span<const Candidate> routeFiltered(CodeRef query, std::size_t m,
                                           const NodeFilter& filter,
                                           TraversalScratch& scratch) const noexcept;

  // Draws the level (advancing the generator) and inserts as
  // insertWithLevel. On failure the generator is restored as well.
  [[nodiscard]] Status insert(std::uint64_t id, CodeRef code) noexcept;

  // Links node `id` with `code` into layers 0 .. level (creating layers
  // above the top as needed; a node above the top becomes the entry point).
  // Preconditions: id == nodeCount(), level <= 31; a violation yields
  // Error::Unexpected and changes nothing. OutOfMemory changes nothing.
  [[nodiscard]] Status insertWithLevel(std::uint64_t id, CodeRef code,
                                       std::size_t level) noexcept;

  // Searches out the links `code` would get at `level` against the graph as
  // it stands, without changing it. Unplanned (all zero) on an empty graph,
  // for a level above the top layer index or of 4 or more, and when the
  // scratch does not fit (see prepareScratch).
  InsertPlan planInsert(CodeRef code, std::size_t level,
                        TraversalScratch& scratch) const noexcept;

  // Adds node `id` with the planned lists and their back links. No search,
  // no new layer, no change of the entry point. Preconditions: id ==
  // nodeCount(), plan planned by planInsert on this graph (possibly before
  // later insertions); a plan that is not planned or does not fit the
  // graph yields Error::Unexpected and changes nothing. OutOfMemory changes
  // nothing.
  [[nodiscard]] Status commitPlanned(std::uint64_t id, CodeRef code,
                                     const InsertPlan& plan) noexcept;

  // Draws one level, 0 .. 31; a node reaches level L or more with
  // probability 32^-L. Advances the generator.
  std::size_t drawLevel() noexcept;
  // The level generator, for callers that draw levels ahead and give back
  // the ones they did not use (batch insertion).
  const Xoshiro256pp& levelRng() const noexcept { return level_rng_; }
  void setLevelRng(const Xoshiro256pp& rng) noexcept { level_rng_ = rng; }

  // Loading: start from init(stored ef), append every stored layer in order,
  // then each layer's records in slot order, then finishLoad; finally
  // checkInvariants. The layers' code arrays and slot maps are rebuilt here.
  [[nodiscard]] Status appendLayerForLoad() noexcept;
  // CorruptIndex when layer_idx is not an existing layer, or when the
  // record's id is not its slot in the dense layer 0 (or beyond 32 bits), or
  // when it has more than c_max_edges links.
  [[nodiscard]] Status appendNodeForLoad(std::size_t layer_idx, const GraphNode& node) noexcept;
  void finishLoad(std::uint64_t entry_id, std::size_t node_count) noexcept;

  // ---- compaction ----

  // The graph over the nodes `removed` does not mark (ids at or beyond its
  // size are kept), renumbered 0, 1, ... in id order. Each kept node keeps
  // its code and its level; a list that names a removed node is rebuilt by
  // the diversity rule from its kept neighbours and the kept neighbours of
  // its removed ones; every other list is kept. Layers left without a node
  // are dropped. The entry point stays when kept, else it is the first node
  // of the new top layer. Build breadth and level generator carry over; the
  // build scratch starts empty. Works on up to `threads` threads (0 counts
  // as 1) and gives the same graph for every count. All removed gives an
  // empty graph without layers. OutOfMemory or a thread error; this graph
  // is never changed.
  [[nodiscard]] std::expected<RoutingGraph, Error> compacted(const BitSet& removed,
                                                             std::size_t threads) const noexcept;
  // Bytes the records of the `marked` nodes take in every layer: codes,
  // links and (sparse layers) ids, without the arrays' spare room or the
  // slot maps.
  std::size_t recordBytes(const BitSet& marked) const noexcept;

  // Verifies every invariant listed at the top of this header; CorruptIndex
  // on the first violation. Reads nothing outside the graph's structures,
  // whatever their contents.
  [[nodiscard]] Status checkInvariants() const noexcept;
  // The first invariant the graph breaks, as a static description ("a
  // neighbour is not in its layer"), or null when it keeps all of them.
  // The same checks as checkInvariants.
  const char* brokenInvariant() const noexcept;

 private:
  RoutingGraph() noexcept = default;

  static Xoshiro256pp initialLevelRng() noexcept;
  // Appends empty layers until there are `count`; the first ever is dense.
  [[nodiscard]] Status ensureLayerCount(std::size_t count) noexcept;
  // Reserves layer-list room and every touched layer for a node in layers
  // 0 .. level; prepares the layers to be appended in `fresh_layers`.
  [[nodiscard]] Status reserveForInsert(std::size_t level, std::vector<Layer>& fresh_layers) noexcept;

  std::vector<Layer> layers_;
  std::uint64_t entry_id_ = 0;
  std::size_t node_count_ = 0;
  std::size_t ef_construction_ = c_min_ef_construction;
  std::size_t code_words_ = BitVector::c_words;
  Xoshiro256pp level_rng_{};
  TraversalScratch build_scratch_;
};

}  // namespace korvane
