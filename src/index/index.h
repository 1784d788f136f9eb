// index: the index object — rotation, payloads, routing graph, rerank store,
// id map and deletion marks — with insertion (one at a time and in parallel
// batches), deletion and search (plain, filtered and batched).
//
// Ids. A user id is the caller's u64. An internal id is the dense position
// 0, 1, 2, ... at which a vector was committed; it names payload record k,
// graph node k and rerank record k, and is never reused.
//
// Dimensions. A vector has dims.dim components; every code is laid out over
// dims.width (the dimension rounded up to a multiple of 64): the vector as
// the metric and the centre make it is extended with zeros to the width and
// rotated, and the rotation, routing codes, payloads, rerank records and
// calibration all have the width. The centre has dims.dim components.
//
// Invariants:
//  1. routing.nodeCount() == payloads.size().
//  2. The rerank store is complete when it holds exactly one record per
//     payload; only a complete store is used or saved.
//  3. id_to_internal holds exactly the live user ids; live_count == its size.
//  4. A deleted vector keeps its payload, rerank record and graph node; only
//     its tombstone bit is set and its user id leaves the map.
//  5. tombstones may be shorter than payloads; ids beyond it are live.
//  6. calib_shift and calib_scale are both empty, or both width floats
//     exactly when calib_frozen.
//  7. centre is empty, or dim finite floats; with one, every payload,
//     rerank record and routing code describes R(x − centre), and (inner
//     product and cosine) centre_terms holds ⟨centre, x − centre⟩ for every
//     payload. A centre is set only while the index holds no payload and
//     never changes after.
//  8. With the Euclidean metric, norms holds ‖x − centre‖² (‖x‖² without a
//     centre) of every payload; otherwise it is empty.
//
// Thread safety: one writer and any number of readers at once.
//  - Writers: add, insertRotated, addBatch, remove, setCentre, trainCentre,
//    one thread at a time (the caller serialises them).
//  - Readers, with no lock on the search path: the searches (each caller
//    with its own context), prepareContext, liveCount, contains, internalOf,
//    forEachLiveId, committed, memoryBytes, SearchContext::init; and saving
//    and forEachLiveId under lockCommits.
//  - Exclusive (no other thread in the index): compact, assemble, moving,
//    destruction, setLearnsCentre, and the direct reads of the stores that
//    tests and compaction use.
// What a reader sees. Every per-vector store keeps its records in segments
// that never move (SlotArray), so growth relocates nothing a reader holds.
// A vector is committed under the commit lock in this order: its payload,
// rerank record and term are written, then the graph links it (the graph
// publishes the node with a release store), then the id map learns it, then
// committed() advances (release). A search reaches a vector only through
// the graph's view or below committed(), so it sees the vector whole or not
// at all; a failed insertion takes its records back before anything
// announced them. A removal sets the vector's tombstone (release) before
// its id leaves the map, and a search tests tombstones as it ranks. The
// centre changes only while nothing is committed, and readers of an index
// with nothing committed return before they read it. Threads are started
// only by addBatch, compact and searchBatch and joined before they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "util/bit_set.h"
#include "codes/bitvec.h"
#include "codes/centre.h"
#include "codes/normalise.h"
#include "graph/graph.h"
#include "util/hash_map.h"
#include "util/movable_sync.h"
#include "util/slot_array.h"
#include "index/id_map.h"
#include "index/tombstones.h"
#include "index/filter.h"
#include "index/top_k.h"
#include "util/buffer.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/nan.h"
#include "codes/rotation.h"
#include "codes/sq8.h"
#include "codes/turboquant.h"
#include "index/payload_store.h"
#include "util/dimensions.h"

namespace korvane {

enum class RerankStore : std::uint8_t { none = 0, fp32 = 1, sq8 = 2 };

// Where the centre of an index came from: the mean of vectors (a sample
// given to trainCentre, or the first batch of an index that learns it), or
// the caller (setCentre). The values are those of the index file.
enum class CentreOrigin : std::uint8_t { none = 0, learned = 1, given = 2 };

// What a score measures. inner_product: ⟨q, x⟩ of the vectors as given.
// cosine: every vector and query is scaled to unit length (normalise.h)
// before anything else, so scores are cosine similarities; a vector of
// norm 0 cannot be added. l2: the squared Euclidean distance ‖q − x‖²,
// computed as ‖q‖² − 2⟨q, x⟩ + ‖x‖² (relative to the centre when there is
// one), with ⟨q, x⟩ estimated as for the inner product and ‖x‖² kept per
// vector; the smaller the closer. Results of the first two come in
// descending score, of l2 in ascending distance. The values are those of
// the index file.
enum class Metric : std::uint8_t { inner_product = 0, cosine = 1, l2 = 2 };

// The largest number of OS threads a batch call starts, whatever it is asked
// for: results do not depend on the thread count, so asking for more only
// costs memory (batch search makes one index-sized context per thread).
std::size_t maxBatchThreads() noexcept;

// The rerank pool of a search holds the best c_rerank_factor * k candidates
// by payload score (at most m).
inline constexpr std::size_t c_rerank_factor = 4;

class Index;

// Everything a loader reads from a file, handed to Index::assemble.
struct IndexParts {
  Dimensions dims;
  Rotation rotation;
  PayloadStore payloads;
  RoutingGraph routing = RoutingGraph::init(0);
  std::vector<float> calib_shift;
  std::vector<float> calib_scale;
  std::vector<float> originals;
  std::vector<std::int8_t> sq8_codes;
  std::vector<float> sq8_scales;
  BitSet tombstones;
  // Empty, or the centre (c_dim floats) and one centre term per payload.
  std::vector<float> centre;
  std::vector<float> centre_terms;
  // The Euclidean metric: one squared norm per payload.
  std::vector<float> norms;
  // learned or given with a centre, none without one.
  CentreOrigin centre_origin = CentreOrigin::none;
  Metric metric = Metric::inner_product;
  RerankStore rerank_store = RerankStore::none;
  bool calib_frozen = false;
  // An empty index that learns its centre from its first batch.
  bool learns_centre = false;
};

// Per-caller search scratch; owns every per-query buffer. A context does
// not refer to its index: the index is passed to every call. One thread at a
// time.
class SearchContext {
 public:
  // Sized for max(index.payloadCount(), 1) nodes, beam width m and the
  // index's width. Every
  // buffer that scales with m holds min(m, nodes) entries, as a search never
  // considers more candidates than the graph has nodes, so any m is
  // accepted; Index::prepareContext grows them with the index.
  [[nodiscard]] static std::expected<SearchContext, Error> init(const Index& index,
                                                                std::size_t m) noexcept;

  std::size_t m() const noexcept { return m_; }
  // The rotated query: the width of the index it was made for.
  float* rotatedQuery() noexcept { return rotated_query_.data(); }
  // The number of candidates the context can hold at present, and the
  // bytes of all its buffers.
  std::size_t candidateCapacity() const noexcept { return candidate_scores_.size(); }
  std::size_t memoryBytes() const noexcept;

 private:
  friend class Index;

  // Gives the candidate buffers at least `width` entries; all or nothing.
  [[nodiscard]] Status growCandidates(std::size_t width) noexcept;

  TraversalScratch scratch_;
  Buffer<float> rotated_query_;
  Buffer<std::uint64_t> query_code_;
  Buffer<float> decoded_query_;
  Buffer<float> score_lut_;
  Buffer<SearchResult> rerank_pool_;
  // Payload scoring works on several candidates at once: the live
  // candidates' records, internal ids and scores, m entries each.
  Buffer<const std::uint8_t*> candidate_records_;
  Buffer<std::uint64_t> candidate_ids_;
  Buffer<float> candidate_scores_;
  std::size_t m_ = 0;
  // The query's own term: ⟨q, centre⟩ in a centred index (inner product
  // and cosine), ‖q − centre‖² (or ‖q‖²) with the Euclidean metric.
  float query_term_ = 0.0f;
};

class Index {
 public:
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // A new, empty, plain index with the given rerank store (sq8 unless
  // asked), rotation kind (dense unless asked), metric (inner product
  // unless asked) and dimensions (c_dim unless asked). The seed fixes the
  // rotation; the graph's build breadth is max(ef_construction, 32).
  [[nodiscard]] static std::expected<Index, Error> init(
      std::size_t ef_construction, std::uint64_t seed, RerankStore store = RerankStore::sq8,
      RotationKind rotation = RotationKind::dense, Metric metric = Metric::inner_product,
      Dimensions dims = Dimensions::standard()) noexcept;
  // An index from parts (a loaded file, or a test that wants another store
  // kind): rebuilds the id map and the live count.
  // CorruptIndex when two live vectors carry one user id.
  [[nodiscard]] static std::expected<Index, Error> assemble(IndexParts parts) noexcept;

  // ---- insertion (a writer) ----

  // Vectors whose records a reader may use: every store holds them whole
  // (an acquire load).
  std::size_t committed() const noexcept { return committed_.load(); }
  // Holds off commits and removals while the caller reads the index as a
  // whole (saving, listing the ids): what it reads is the index between two
  // committed vectors. Commits wait for the lock's release.
  [[nodiscard]] std::unique_lock<MovableMutex> lockCommits() const noexcept {
    return std::unique_lock<MovableMutex>(commit_mutex_);
  }

  // Inserts one vector of dim() components under user id `id`.
  // DimensionMismatch for another length, DuplicateId when id is live,
  // InvalidArgument for a vector of norm 0 in a cosine index, OutOfMemory
  // on exhaustion; a failed call leaves no
  // trace (payloads, rerank store, graph, id map, live count and level
  // generator are as before).
  [[nodiscard]] Status add(std::uint64_t id, std::span<const float> coords) noexcept;
  // Commits one already rotated vector (width() floats); same failure
  // rules as add. `rotated` is R(x′), x′ the vector the metric and the
  // centre make of x, padded; `term` is the vector's term: ⟨centre, x′⟩
  // with a centre (inner product, cosine), ‖x′‖² with the Euclidean
  // metric, unused otherwise.
  [[nodiscard]] Status insertRotated(std::uint64_t id, const float* rotated,
                                     float term = 0.0f) noexcept;
  // Inserts n = ids.size() vectors (coords: n * dim() floats) in chunks,
  // planning each chunk on up to `threads` worker threads (0 counts as 1).
  // DuplicateId (nothing inserted) when an id is live or repeated, with the
  // position of the first such id in `duplicate_at` when given;
  // InvalidArgument (nothing inserted) in a cosine index when a vector has
  // norm 0 (firstZeroVector finds it); on
  // OutOfMemory or a thread that fails to start, the vectors committed
  // before the failure stay and the failing one leaves no trace.
  // An index that learns its centre and holds no payload learns it here
  // from the batch when it has at least c_centre_sample vectors (the mean
  // of those that are finite); a smaller first batch, or a first single
  // add, leaves the index without a centre for good. A call that commits
  // nothing leaves no centre behind.
  [[nodiscard]] Status addBatch(std::span<const std::uint64_t> ids, const float* coords,
                                std::size_t threads,
                                std::size_t* duplicate_at = nullptr) noexcept;
  // In a cosine index, the position of the first of the n vectors whose
  // norm is 0; n when there is none (and always for the inner product).
  std::size_t firstZeroVector(const float* coords, std::size_t n) const noexcept;
  // DuplicateId when some id is live or occurs twice in ids; the position
  // of the first id that is live or repeats an earlier one goes to `at`.
  [[nodiscard]] Status validateNewIds(std::span<const std::uint64_t> ids,
                                      std::size_t* at = nullptr) const noexcept;

  // ---- centre (a writer) ----

  // Makes `centre` (dim() floats) the centre of an index that holds no
  // payload. DimensionMismatch for another length; InvalidArgument when
  // the index holds a payload (deleted ones count) or a value is not
  // finite; OutOfMemory. A failure changes nothing.
  [[nodiscard]] Status setCentre(std::span<const float> centre) noexcept;
  // Makes the mean of the finite vectors among `n` (n * dim() floats) the
  // centre, as setCentre does but with the origin learned; InvalidArgument
  // when none is finite. A cosine index takes the mean of the vectors
  // scaled to unit length, leaving out those of norm 0.
  [[nodiscard]] Status trainCentre(const float* vectors, std::size_t n) noexcept;
  // Whether an index without a centre learns one from its first batch.
  void setLearnsCentre(bool learns) noexcept { learns_centre_ = learns; }

  // ---- deletion (a writer) ----

  // true: id was live and is now deleted; false: id is not live. Never
  // fails and allocates nothing: a vector's deletion mark has its room
  // from the moment it is committed (or loaded).
  [[nodiscard]] std::expected<bool, Error> remove(std::uint64_t id) noexcept;
  // Any thread.
  bool isDeleted(std::uint64_t internal) const noexcept { return tombstones_.test(internal); }

  // ---- compaction (exclusive use) ----

  // Drops the payload, rerank record and graph node of every removed
  // vector and renumbers the others densely in their order (internal ids
  // change; user ids, the rotation, the calibration, the store kind and the
  // build breadth do not). Nothing is rotated or encoded again. The graph
  // keeps every kept node's level; lists that named a removed node are
  // repaired (RoutingGraph::compacted). Runs on up to `threads` threads (0
  // counts as 1); the index that results is the same for every count.
  // Nothing removed: changes nothing. Otherwise the generation advances, so
  // set filters made before are refused from then on. OutOfMemory or a
  // thread error leave
  // the index exactly as it was. Needs memory for a copy of the kept
  // records while it runs. Search contexts made before stay usable (they
  // are at least as large as the compacted index needs and keep no internal
  // id between searches) but keep their old size.
  [[nodiscard]] Status compact(std::size_t threads) noexcept;

  // What compaction would drop: the removed vectors' records and the bytes
  // they take (payloads, rerank records, graph records of every layer;
  // not the containers' spare room).
  struct RemovedRecords {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  RemovedRecords removedRecords() const noexcept;

  // ---- search (read-only; each caller with its own context) ----

  // Top results for `query` (dim() floats) into out[0 .. count), best
  // first (descending score; ascending distance with the Euclidean
  // metric), count ≤ min(out.size(), ctx.m()). A context made before the
  // index grew is grown first; if that fails, the search returns 0. A
  // context made for an index of another width finds nothing.
  std::size_t search(SearchContext& ctx, const float* query,
                     std::span<SearchResult> out) const noexcept;
  // Grows a context made before the index grew so that it fits the graph;
  // OutOfMemory leaves it as it was. search calls this itself.
  [[nodiscard]] Status prepareContext(SearchContext& ctx) const noexcept;
  // As search, with the rotated query already in ctx.rotatedQuery() (what
  // rotateQuery writes there, with its query term).
  std::size_t searchRotated(SearchContext& ctx, std::span<SearchResult> out) const noexcept;
  // Writes to ctx's rotated query the rotated form of `query` (dim()
  // floats): as the metric takes it, less the centre, padded; and its query
  // term. The decoded query serves as scratch.
  void rotateQuery(SearchContext& ctx, const float* query) const noexcept;
  // Exhaustive scoring of the listed user ids that are live.
  std::size_t searchFiltered(SearchContext& ctx, const float* query,
                             std::span<const std::uint64_t> allowed,
                             std::span<SearchResult> out) const noexcept;
  // n = counts.size() queries (n * dim() floats); query q's results go to
  // results[k * q .. k * q + counts[q]). OutOfMemory or a thread error.
  [[nodiscard]] Status searchBatch(const float* queries, std::size_t k,
                                   std::span<SearchResult> results, std::span<std::size_t> counts,
                                   std::size_t m, std::size_t threads) const noexcept;

  // ---- filtered search (read-only, as search) ----
  //
  // The results of a filtered search are vectors `filter` allows (live, and
  // named by it), best first, at most out.size(); a filter the
  // index does not serve (made for another index, or a set filter made
  // before a compaction) gives 0. Strategy scan gives the exact top k among
  // the allowed vectors, scored as the rerank store scores (payload scores
  // without a store), and does not use the breadth; graph walks the graph
  // with breadth ctx.m() keeping allowed vectors only and ranks what it
  // finds as search does, so it returns at most min(out.size(), ctx.m());
  // automatic takes chooseStrategy's answer.

  // scan when the allowed vectors are few enough that scoring them all
  // costs less than a walk of breadth m, graph otherwise. A set filter
  // counts its members; a predicate is asked about a fixed sample of the
  // vectors (the same sample for the same index), so the answer depends
  // only on the index, the filter's answers and m.
  FilterStrategy chooseStrategy(const AllowFilter& filter, std::size_t m) const noexcept;
  std::size_t searchAllowed(SearchContext& ctx, const float* query, const AllowFilter& filter,
                            FilterStrategy strategy, std::span<SearchResult> out) const noexcept;
  // As searchAllowed with the rotated query already in ctx.rotatedQuery()
  // and a strategy already chosen (scan or graph).
  std::size_t searchAllowedRotated(SearchContext& ctx, const AllowFilter& filter,
                                   FilterStrategy strategy,
                                   std::span<SearchResult> out) const noexcept;
  // As searchBatch, each query answered by searchAllowed with one strategy
  // for the whole batch (automatic is resolved once, before any query).
  // InvalidArgument, with nothing written, for a filter the index does not
  // serve.
  [[nodiscard]] Status searchAllowedBatch(const float* queries, std::size_t k,
                                          std::span<SearchResult> results,
                                          std::span<std::size_t> counts,
                                          const AllowFilter& filter, FilterStrategy strategy,
                                          std::size_t m, std::size_t threads) const noexcept;
  // Whether searches can use `filter`: it was made for this index and,
  // when it is a set filter, since the last change of the numbering (its
  // bits name internal ids). A search with a filter it cannot use finds
  // nothing.
  bool serves(const AllowFilter& filter) const noexcept {
    return filter.madeFor(*this) && (filter.isPredicate() || filter.generation() == generation_);
  }
  // Whether `filter` allows the vector with internal id `internal`: live,
  // and a member (set filter) or accepted (predicate filter).
  bool allows(const AllowFilter& filter, std::uint64_t internal) const noexcept {
    if (internal >= committed() || isDeleted(internal)) return false;
    return filter.isPredicate() ? filter.allowsUser(payloads_.id(internal))
                                : filter.members().test(internal);
  }

  bool hasRerankStore() const noexcept;
  // Exact (fp32) or 8-bit (sq8) inner product of rotated query q (width()
  // floats) with record
  // `internal`. Precondition: hasRerankStore().
  float rerankScore(std::uint64_t internal, const float* q) const noexcept;

  // ---- state ----
  bool hasCentre() const noexcept { return !centre_.empty(); }
  Metric metric() const noexcept { return metric_; }
  const Dimensions& dims() const noexcept { return dims_; }
  // Components of a vector, and of every code.
  std::size_t dim() const noexcept { return dims_.dim; }
  std::size_t width() const noexcept { return dims_.width; }
  // ‖x′‖² per internal id with the Euclidean metric; empty otherwise.
  const SlotArray<float>& norms() const noexcept { return norms_; }
  // The centre, empty without one.
  std::span<const float> centre() const noexcept { return centre_; }
  // Where the centre came from; none without one.
  CentreOrigin centreOrigin() const noexcept {
    return hasCentre() ? centre_origin_ : CentreOrigin::none;
  }
  // ⟨centre, x − centre⟩ per internal id; empty without a centre.
  const SlotArray<float>& centreTerms() const noexcept { return centre_terms_; }
  // Whether the index will learn a centre from its first batch: it learns
  // centres, has none and holds no payload yet.
  bool learnsCentre() const noexcept {
    return learns_centre_ && !hasCentre() && payloads_.empty();
  }
  std::size_t liveCount() const noexcept { return live_count_.load(); }
  // Advanced by every change that renumbers the internal ids (a compaction
  // that drops something); additions and removals keep the numbering and
  // leave it alone. Set filters remember it (AllowFilter::generation).
  std::uint64_t generation() const noexcept { return generation_; }
  // Whether `id` is live: mapped to a committed vector without a
  // tombstone.
  bool contains(std::uint64_t id) const noexcept { return internalOf(id).has_value(); }
  // Calls f(user id) for every live vector in internal-id order.
  template <class F>
  void forEachLiveId(F&& f) const {
    const std::size_t n = committed();
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDeleted(i)) f(payloads_.id(i));
    }
  }
  // Bytes the index holds: every array's capacity, the rotation's matrix or
  // signs included, and the contexts batch searches keep for the next call.
  std::size_t memoryBytes() const noexcept;
  // Bytes of the contexts batch searches keep for the next call.
  std::size_t batchContextBytes() const noexcept;
  // The store searches rescore with: rerankStore() when it is complete,
  // none otherwise.
  RerankStore effectiveStore() const noexcept {
    return hasRerankStore() ? rerank_store_ : RerankStore::none;
  }
  // Vectors appended (the writer's count; readers use committed()).
  std::size_t payloadCount() const noexcept { return payloads_.size(); }
  const Rotation& rotation() const noexcept { return rotation_; }
  const PayloadStore& payloads() const noexcept { return payloads_; }
  const RoutingGraph& routing() const noexcept { return routing_; }
  std::span<const float> calibShift() const noexcept { return calib_shift_; }
  std::span<const float> calibScale() const noexcept { return calib_scale_; }
  bool calibFrozen() const noexcept { return calib_frozen_; }
  RerankStore rerankStore() const noexcept { return rerank_store_; }
  // Records the rerank store holds (the writer's count).
  std::size_t rerankRecordCount() const noexcept {
    return rerank_store_ == RerankStore::fp32 ? originals_.size()
           : rerank_store_ == RerankStore::sq8 ? sq8_.size()
                                               : 0;
  }
  // The fp32 rerank record of `internal` (width() floats). Precondition:
  // a complete fp32 store holds it.
  const float* original(std::size_t internal) const noexcept { return originals_.at(internal); }
  const Sq8Store& sq8() const noexcept { return sq8_; }
  const Tombstones& tombstones() const noexcept { return tombstones_; }
  // Internal id of a live user id.
  std::optional<std::uint64_t> internalOf(std::uint64_t id) const noexcept {
    const auto internal = id_to_internal_.find(id);
    if (!internal || *internal >= committed() || isDeleted(*internal)) return std::nullopt;
    return internal;
  }

  // The routing code of a rotated vector (width() floats) into
  // codeWords() words: bit j set when component j > 0.
  void routeCode(const float* rotated, std::uint64_t* words) const noexcept {
    signBits(rotated, dims_.width, words);
  }
  std::size_t codeWords() const noexcept { return dims_.codeWords(); }

 private:
  Index() = default;

  // How a committed vector enters the graph.
  struct GraphStep {
    const InsertPlan* plan = nullptr;  // commitPlanned when planned
    std::size_t level = 0;             // insertWithLevel when draw_level is false
    bool draw_level = true;            // insert (draws the level) when true
    // A level drawn ahead from a copy of the generator (a batch): the
    // graph's own generator takes its draw as the vector commits.
    bool drawn_ahead = false;
  };

  // The per-insertion buffers of the index's width. OutOfMemory.
  [[nodiscard]] Status makeBuffers() noexcept;
  // Whether codeInput writes its work buffer: a cosine metric, a centre or
  // padding; otherwise it returns every input as it is.
  bool codesNeedWork() const noexcept;
  // Commits one encoded vector under the commit lock: reserves room in
  // every store first, writes the vector's records, links it into the graph
  // (all-or-nothing itself; on failure the records are taken back), then
  // maps its id and publishes it.
  [[nodiscard]] Status commitVector(std::uint64_t id, const std::uint8_t* record,
                                    const float* rotated, float term, CodeRef code,
                                    const GraphStep& step) noexcept;
  // What the codes of `x` (dim() floats) describe, ready to rotate: x as
  // the metric takes it, less the centre, with zeros up to the width.
  // Returns x itself when that is all of it, else `work` (width() floats)
  // holding it; nullptr for a cosine vector of norm 0 unless `is_query`
  // (a query of norm 0 is taken as it is). `term` gets the vector's term
  // (insertRotated), or with `is_query` the query's term.
  const float* codeInput(const float* x, float* work, bool is_query,
                         float* term) const noexcept;
  // Turns each live candidate's payload estimate into the ranking key
  // (rankKey without the query's own part: the order is the same).
  void addVectorTerms(SearchContext& ctx, std::size_t live) const noexcept;
  // The key results are ranked by, larger first, from an estimate of the
  // inner product of the coded vectors: with a centre (inner product,
  // cosine) (estimate + the vector's term) + the query's term, in that
  // order; with the Euclidean metric −((‖q′‖² − 2·estimate) + ‖x′‖²); the
  // estimate itself otherwise.
  float rankKey(float estimate, std::uint64_t internal, float query_term) const noexcept {
    if (metric_ == Metric::l2) {
      return -canonicalNan((query_term - 2.0f * estimate) + norms_[internal]);
    }
    if (!hasCentre()) return estimate;
    return canonicalNan(canonicalNan(estimate + centre_terms_[internal]) + query_term);
  }
  // Turns the `count` ranked results in `out` into what a search reports:
  // distances (the keys negated) with the Euclidean metric. Returns count.
  std::size_t report(std::span<SearchResult> out, std::size_t count) const noexcept;
  // Grows ctx for a graph of `nodes` nodes (a view's count).
  [[nodiscard]] Status prepareContext(SearchContext& ctx, std::size_t nodes) const noexcept;
  [[nodiscard]] Status reserveRerankRecord() noexcept;
  // Room for `n` more vectors in the per-vector stores (payloads, rerank
  // records, terms, the id map), reserved as a batch begins: a first batch
  // then leaves them exactly as large as they need to be, where growth one
  // vector at a time would leave up to half of them unused. Later batches
  // grow them geometrically as single additions do. OutOfMemory changes
  // nothing visible.
  [[nodiscard]] Status reserveVectors(std::size_t n) noexcept;
  // Precondition: reserveRerankRecord succeeded.
  void appendRerankRecord(const float* rotated) noexcept;
  // Precondition: id is not mapped and the map has room for one more.
  void registerId(std::uint64_t id, std::uint64_t internal) noexcept;

  struct Staged;
  struct Worker;
  // addBatch after its checks and the centre it may learn.
  [[nodiscard]] Status addBatchChunks(std::span<const std::uint64_t> ids, const float* coords,
                                      std::size_t threads) noexcept;

  // Answers n = counts.size() queries on up to `threads` workers, each
  // with its own context of breadth m: answer(ctx, q) is called with query
  // q rotated into ctx.rotatedQuery() and writes counts[q].
  template <class Answer>
  [[nodiscard]] Status answerBatch(const float* queries, std::span<std::size_t> counts,
                                   std::size_t m, std::size_t threads,
                                   Answer&& answer) const noexcept;
  // The ranking every graph search ends with: payload scores of the live
  // candidates, then (with a rerank store) the rescored pool.
  std::size_t rankCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                             LutConstants c, std::span<SearchResult> out) const noexcept;
  std::size_t scanAllowed(SearchContext& ctx, const AllowFilter& filter,
                          std::span<SearchResult> out) const noexcept;
  std::size_t scoreCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                              LutConstants c) const noexcept;
  LutConstants buildQueryTable(SearchContext& ctx) const noexcept;

  Dimensions dims_;
  Rotation rotation_;
  PayloadStore payloads_;
  RoutingGraph routing_ = RoutingGraph::init(0);
  Buffer<float> rotate_buf_;
  // The payload record and routing code of the vector being added.
  Buffer<std::uint8_t> record_buf_;
  Buffer<std::uint64_t> code_buf_;
  std::vector<float> calib_shift_;
  std::vector<float> calib_scale_;
  SlotArray<float> originals_;
  Sq8Store sq8_;
  IdMap id_to_internal_;
  Tombstones tombstones_;
  SharedCount live_count_;
  SharedCount committed_;
  mutable MovableMutex commit_mutex_;
  std::uint64_t generation_ = 0;
  std::vector<float> centre_;
  SlotArray<float> centre_terms_;
  SlotArray<float> norms_;
  // The vector being added as codeInput makes it: width floats, the
  // components from dim on 0.
  Buffer<float> input_buf_;
  RerankStore rerank_store_ = RerankStore::sq8;
  CentreOrigin centre_origin_ = CentreOrigin::none;
  Metric metric_ = Metric::inner_product;
  bool calib_frozen_ = false;
  bool learns_centre_ = false;
  // The rerank store holds a record per vector (see hasRerankStore).
  bool rerank_complete_ = true;
  // Contexts of finished batch searches, for the next ones (answerBatch);
  // emptied by compaction. Guarded by pool_mutex_: concurrent batch
  // searches share it.
  mutable MovableMutex pool_mutex_;
  mutable std::vector<SearchContext> context_pool_;
};

}  // namespace korvane
