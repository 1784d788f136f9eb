#include "index/index.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "util/assert.h"

namespace korvane {

std::size_t maxBatchThreads() noexcept {
  // A few threads per core keeps every core busy while bounding memory.
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(std::size_t{4} * (hw == 0 ? 1 : hw), 4, 256);
}

std::expected<Index, Error> Index::init(std::size_t ef_construction, std::uint64_t seed,
                                        RerankStore store, RotationKind kind, Metric metric,
                                        Dimensions dims) noexcept {
  auto rotation = Rotation::init(kind, seed, dims.width);
  if (!rotation) return std::unexpected(rotation.error());
  Index index;
  index.dims_ = dims;
  index.metric_ = metric;
  index.rotation_ = std::move(*rotation);
  index.payloads_ = PayloadStore(dims.width);
  index.sq8_ = Sq8Store(dims.width);
  index.originals_ = SlotArray<float>(dims.width);
  index.routing_ = RoutingGraph::init(ef_construction, dims.codeWords());
  index.rerank_store_ = store;
  if (auto s = index.makeBuffers(); !s) return std::unexpected(s.error());
  return index;
}

std::size_t Index::batchContextBytes() const noexcept {
  const std::lock_guard lock(pool_mutex_);
  std::size_t bytes = context_pool_.capacity() * sizeof(SearchContext);
  for (const SearchContext& ctx : context_pool_) bytes += ctx.memoryBytes();
  return bytes;
}

Status Index::makeBuffers() noexcept {
  auto rotated = Buffer<float>::make(dims_.width);
  auto input = Buffer<float>::make(dims_.width);
  auto record = Buffer<std::uint8_t>::make(payloadRecordBytes(dims_.width));
  auto code = Buffer<std::uint64_t>::make(dims_.codeWords());
  if (!rotated || !input || !record || !code) return std::unexpected(Error::OutOfMemory);
  rotate_buf_ = std::move(*rotated);
  input_buf_ = std::move(*input);
  record_buf_ = std::move(*record);
  code_buf_ = std::move(*code);
  return ok();
}

std::size_t Index::memoryBytes() const noexcept {
  return rotation_.memoryBytes() + payloads_.memoryBytes() + routing_.memoryBytes() +
         (rotate_buf_.size() + input_buf_.size()) * sizeof(float) + record_buf_.size() +
         code_buf_.size() * sizeof(std::uint64_t) +
         (calib_shift_.capacity() + calib_scale_.capacity() + centre_.capacity()) *
             sizeof(float) +
         originals_.memoryBytes() + sq8_.memoryBytes() + id_to_internal_.memoryBytes() +
         tombstones_.memoryBytes() + centre_terms_.memoryBytes() + norms_.memoryBytes() +
         batchContextBytes();
}

namespace {

// A SlotArray of `stride`-float slots holding `values` (a whole number of
// slots). OutOfMemory.
std::expected<SlotArray<float>, Error> slotsOf(std::span<const float> values,
                                               std::size_t stride) noexcept {
  SlotArray<float> out(stride);
  const std::size_t n = values.size() / stride;
  if (auto s = out.reserve(n); !s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < n; ++i) out.append(values.data() + stride * i);
  return out;
}

}  // namespace

std::expected<Index, Error> Index::assemble(IndexParts parts) noexcept {
  const Dimensions dims = parts.dims;
  const std::size_t n = parts.payloads.size();
  const std::size_t width = dims.width;
  // Every part must describe vectors of the same width, one record each.
  if (parts.rotation.width() != width || parts.payloads.width() != width ||
      !parts.payloads.consistent() || parts.routing.codeWords() != dims.codeWords()) {
    return std::unexpected(Error::CorruptIndex);
  }
  Index index;
  index.dims_ = dims;
  index.rotation_ = std::move(parts.rotation);
  index.payloads_ = std::move(parts.payloads);
  index.routing_ = std::move(parts.routing);
  index.calib_shift_ = std::move(parts.calib_shift);
  index.calib_scale_ = std::move(parts.calib_scale);
  index.rerank_store_ = parts.rerank_store;
  index.calib_frozen_ = parts.calib_frozen;
  index.learns_centre_ = parts.learns_centre;
  index.metric_ = parts.metric;
  index.sq8_ = Sq8Store(width);
  index.originals_ = SlotArray<float>(width);
  // A store without a record per vector is kept by kind only and never
  // used (hasRerankStore).
  switch (parts.rerank_store) {
    case RerankStore::none:
      break;
    case RerankStore::fp32:
      index.rerank_complete_ = parts.originals.size() == width * n;
      if (index.rerank_complete_) {
        auto originals = slotsOf(parts.originals, width);
        if (!originals) return std::unexpected(originals.error());
        index.originals_ = std::move(*originals);
      }
      break;
    case RerankStore::sq8:
      index.rerank_complete_ =
          parts.sq8_scales.size() == n && parts.sq8_codes.size() == width * n;
      if (index.rerank_complete_) {
        auto sq8 = Sq8Store::fromRecords(parts.sq8_codes, parts.sq8_scales, width);
        if (!sq8) return std::unexpected(Error::OutOfMemory);
        index.sq8_ = std::move(*sq8);
      }
      break;
  }
  {
    auto tombstones = Tombstones::from(parts.tombstones);
    if (!tombstones) return std::unexpected(tombstones.error());
    index.tombstones_ = std::move(*tombstones);
  }
  if (auto s = index.makeBuffers(); !s) return std::unexpected(s.error());
  const bool l2 = index.metric_ == Metric::l2;
  // The Euclidean metric keeps a squared norm per vector and no centre
  // terms; the others keep a centre term per vector exactly when centred.
  if (l2 ? parts.norms.size() != n : !parts.norms.empty()) {
    return std::unexpected(Error::CorruptIndex);
  }
  {
    auto norms = slotsOf(parts.norms, 1);
    if (!norms) return std::unexpected(norms.error());
    index.norms_ = std::move(*norms);
  }
  if (!parts.centre.empty()) {
    // A centre that is not finite would make every score NaN; one without a
    // term per payload would leave some vectors without theirs.
    if (parts.centre.size() != dims.dim || !allFinite(parts.centre) ||
        parts.centre_terms.size() != (l2 ? 0 : n)) {
      return std::unexpected(Error::CorruptIndex);
    }
    index.centre_ = std::move(parts.centre);
    auto terms = slotsOf(parts.centre_terms, 1);
    if (!terms) return std::unexpected(terms.error());
    index.centre_terms_ = std::move(*terms);
    index.centre_origin_ =
        parts.centre_origin == CentreOrigin::given ? CentreOrigin::given : CentreOrigin::learned;
  } else if (!parts.centre_terms.empty()) {
    return std::unexpected(Error::CorruptIndex);
  }
  if (auto s = index.tombstones_.reserve(n); !s) return std::unexpected(s.error());
  if (auto s = index.id_to_internal_.reserve(n); !s) return std::unexpected(s.error());
  std::size_t live = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (index.isDeleted(i)) continue;
    const std::uint64_t user = index.payloads_.id(i);
    // Two live vectors with one user id would leave the map and the live
    // count disagreeing: such an image is damaged.
    if (index.id_to_internal_.find(user)) return std::unexpected(Error::CorruptIndex);
    index.id_to_internal_.insertReserved(user, i);
    ++live;
  }
  index.live_count_.store(live);
  index.committed_.store(n);
  return index;
}

// ---- insertion ----

bool Index::codesNeedWork() const noexcept {
  return metric_ == Metric::cosine || hasCentre() || dims_.isPadded();
}

const float* Index::codeInput(const float* x, float* work, bool is_query,
                              float* term) const noexcept {
  const std::size_t dim = dims_.dim;
  const float* v = x;
  *term = 0.0f;
  if (metric_ == Metric::cosine) {
    if (normalise(x, work, dim)) {
      v = work;
    } else if (!is_query) {
      return nullptr;
    }
  }
  if (hasCentre()) {
    // The centre is subtracted before the rotation: x − μ is exact where x
    // and μ are close, which Rx − Rμ would not be.
    if (is_query && metric_ != Metric::l2) *term = dot(v, centre_.data(), dim);
    subtractCentre(v, centre_.data(), work, dim);
    v = work;
    if (!is_query && metric_ != Metric::l2) *term = centreTerm(centre_.data(), work, dim);
  }
  if (metric_ == Metric::l2) *term = static_cast<float>(squaredNorm(v, dim));
  if (dims_.isPadded()) {
    if (v != work) std::copy_n(v, dim, work);
    std::fill(work + dim, work + dims_.width, 0.0f);
    v = work;
  }
  return v;
}

Status Index::add(std::uint64_t id, std::span<const float> coords) noexcept {
  if (coords.size() != dims_.dim) return std::unexpected(Error::DimensionMismatch);
  if (id_to_internal_.find(id)) return std::unexpected(Error::DuplicateId);
  float term = 0.0f;
  const float* x = codeInput(coords.data(), input_buf_.data(), false, &term);
  if (x == nullptr) return std::unexpected(Error::InvalidArgument);
  rotation_.apply(x, rotate_buf_.data());
  return insertRotated(id, rotate_buf_.data(), term);
}

Status Index::insertRotated(std::uint64_t id, const float* rotated, float term) noexcept {
  if (id_to_internal_.find(id)) return std::unexpected(Error::DuplicateId);
  encodePayloadRecord(rotated, dims_.width, calib_shift_, calib_scale_, record_buf_.data());
  routeCode(rotated, code_buf_.data());
  return commitVector(id, record_buf_.data(), rotated, term,
                      CodeRef{code_buf_.data(), codeWords()}, GraphStep{});
}

// ---- centre ----

Status Index::setCentre(std::span<const float> centre) noexcept {
  if (centre.size() != dims_.dim) return std::unexpected(Error::DimensionMismatch);
  // Every stored code describes its vector relative to the centre it was
  // made with: the centre can only be chosen before the first vector.
  if (!payloads_.empty() || !allFinite(centre)) return std::unexpected(Error::InvalidArgument);
  std::vector<float> values;
  if (auto s = tryReserve(values, dims_.dim); !s) return s;
  values.assign(centre.begin(), centre.end());
  // Searches do not read the centre of an index with nothing committed,
  // but a save does: it waits.
  const std::lock_guard lock(commit_mutex_);
  centre_ = std::move(values);
  centre_terms_ = SlotArray<float>();
  centre_origin_ = CentreOrigin::given;
  return ok();
}

Status Index::trainCentre(const float* vectors, std::size_t n) noexcept {
  if (!payloads_.empty()) return std::unexpected(Error::InvalidArgument);
  std::vector<float> mean;
  const std::size_t dim = dims_.dim;
  if (auto s = tryResize(mean, dim); !s) return s;
  if (metric_ == Metric::cosine) {
    // The mean of what the index will code, the vectors at unit length,
    // summed as meanOfFinite sums, one vector at a time.
    std::vector<float> unit;
    std::vector<double> sum;
    if (auto s = tryResize(unit, dim); !s) return s;
    if (auto s = tryResize(sum, dim); !s) return s;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!normalise(vectors + dim * i, unit.data(), dim) || !allFinite(unit)) continue;
      for (std::size_t j = 0; j < dim; ++j) sum[j] += static_cast<double>(unit[j]);
      ++kept;
    }
    if (kept == 0) return std::unexpected(Error::InvalidArgument);
    for (std::size_t j = 0; j < dim; ++j) {
      mean[j] = static_cast<float>(sum[j] / static_cast<double>(kept));
    }
  } else if (meanOfFinite(vectors, n, mean.data(), dim) == 0) {
    return std::unexpected(Error::InvalidArgument);
  }
  if (auto s = setCentre(mean); !s) return s;
  const std::lock_guard lock(commit_mutex_);
  centre_origin_ = CentreOrigin::learned;
  return ok();
}

Status Index::reserveRerankRecord() noexcept {
  if (!rerank_complete_) return ok();
  switch (rerank_store_) {
    case RerankStore::none:
      return ok();
    case RerankStore::fp32:
      return originals_.reserveMore(1);
    case RerankStore::sq8:
      return sq8_.reserveOne();
  }
  return ok();
}

Status Index::reserveVectors(std::size_t n) noexcept {
  if (auto s = payloads_.reserveMore(n); !s) return s;
  if (rerank_complete_) {
    switch (rerank_store_) {
      case RerankStore::none:
        break;
      case RerankStore::fp32:
        if (auto s = originals_.reserveMore(n); !s) return s;
        break;
      case RerankStore::sq8:
        if (auto s = sq8_.reserveMore(n); !s) return s;
        break;
    }
  }
  if (hasCentre() && metric_ != Metric::l2) {
    if (auto s = centre_terms_.reserveMore(n); !s) return s;
  }
  if (metric_ == Metric::l2) {
    if (auto s = norms_.reserveMore(n); !s) return s;
  }
  if (n > SIZE_MAX - payloads_.size()) return std::unexpected(Error::OutOfMemory);
  if (auto s = tombstones_.reserve(payloads_.size() + n); !s) return s;
  return id_to_internal_.reserve(id_to_internal_.size() + n);
}

void Index::appendRerankRecord(const float* rotated) noexcept {
  if (!rerank_complete_) return;
  switch (rerank_store_) {
    case RerankStore::none:
      return;
    case RerankStore::fp32:
      originals_.append(rotated);
      return;
    case RerankStore::sq8:
      sq8_.appendReserved(rotated);
      return;
  }
}

void Index::registerId(std::uint64_t id, std::uint64_t internal) noexcept {
  KORVANE_ASSERT(!id_to_internal_.find(id));
  id_to_internal_.insertReserved(id, internal);
  live_count_.store(live_count_.load() + 1);
}

Status Index::commitVector(std::uint64_t id, const std::uint8_t* record,
                           const float* rotated, float term, CodeRef code,
                           const GraphStep& step) noexcept {
  if (id_to_internal_.find(id)) return std::unexpected(Error::DuplicateId);
  // Everything that can fail comes first and changes nothing visible (spare
  // capacity only).
  const bool l2 = metric_ == Metric::l2;
  const bool centre_term = hasCentre() && !l2;
  const std::uint64_t internal = payloads_.size();
  if (auto s = payloads_.reserveMore(1); !s) return s;
  if (auto s = reserveRerankRecord(); !s) return s;
  if (centre_term) {
    if (auto s = centre_terms_.reserveMore(1); !s) return s;
  }
  if (l2) {
    if (auto s = norms_.reserveMore(1); !s) return s;
  }
  if (auto s = tombstones_.reserve(internal + 1); !s) return s;
  if (auto s = id_to_internal_.reserve(id_to_internal_.size() + 1); !s) return s;

  const std::lock_guard lock(commit_mutex_);
  // The records first, into reserved room: a reader that reaches the node
  // through the graph finds them whole.
  payloads_.appendReserved(id, record);
  appendRerankRecord(rotated);
  if (centre_term) centre_terms_.append(&term);
  if (l2) norms_.append(&term);
  const Status linked = step.plan != nullptr ? routing_.commitPlanned(internal, code, *step.plan)
                        : step.draw_level   ? routing_.insert(internal, code)
                                            : routing_.insertWithLevel(internal, code, step.level);
  if (!linked) {
    // Nothing announced the records: take them back.
    payloads_.truncate(internal);
    if (rerank_complete_) {
      if (rerank_store_ == RerankStore::fp32) originals_.truncate(internal);
      if (rerank_store_ == RerankStore::sq8) sq8_.truncate(internal);
    }
    if (centre_term) centre_terms_.truncate(internal);
    if (l2) norms_.truncate(internal);
    return linked;
  }
  if (step.drawn_ahead) (void)routing_.drawLevel();
  registerId(id, internal);
  committed_.store(internal + 1);
  return ok();
}

// ---- deletion ----

std::expected<bool, Error> Index::remove(std::uint64_t id) noexcept {
  const auto found = id_to_internal_.find(id);
  if (!found) return false;
  const std::uint64_t internal = *found;
  // The mark's room was made when the vector was committed (or loaded).
  const std::lock_guard lock(commit_mutex_);
  // The mark first: once it is set no search ranks the vector, and
  // contains() already says no.
  tombstones_.set(internal);
  id_to_internal_.erase(id);
  live_count_.store(live_count_.load() - 1);
  return true;
}

// ---- search ----

std::expected<SearchContext, Error> SearchContext::init(const Index& index,
                                                        std::size_t m) noexcept {
  SearchContext ctx;
  ctx.m_ = m;
  const std::size_t width = index.width();
  auto rq = Buffer<float>::make(width);
  auto dq = Buffer<float>::make(width);
  auto lut = Buffer<float>::make(width * 8);
  auto code = Buffer<std::uint64_t>::make(index.codeWords());
  if (!rq || !dq || !lut || !code) return std::unexpected(Error::OutOfMemory);
  ctx.rotated_query_ = std::move(*rq);
  ctx.decoded_query_ = std::move(*dq);
  ctx.score_lut_ = std::move(*lut);
  ctx.query_code_ = std::move(*code);
  const std::size_t nodes = std::max<std::size_t>(index.payloadCount(), 1);
  if (auto s = ctx.growCandidates(std::min(m, nodes)); !s) return std::unexpected(s.error());
  if (auto s = ctx.scratch_.ensureCapacity(nodes, std::min(m, nodes)); !s) {
    return std::unexpected(s.error());
  }
  return ctx;
}

std::size_t SearchContext::memoryBytes() const noexcept {
  return scratch_.memoryBytes() +
         (rotated_query_.size() + decoded_query_.size() + score_lut_.size()) * sizeof(float) +
         query_code_.size() * sizeof(std::uint64_t) + rerank_pool_.size() * sizeof(SearchResult) +
         candidate_records_.size() * sizeof(const std::uint8_t*) +
         candidate_ids_.size() * sizeof(std::uint64_t) + candidate_scores_.size() * sizeof(float);
}

Status SearchContext::growCandidates(std::size_t width) noexcept {
  if (candidate_scores_.size() >= width) return ok();
  // All four first, so that a failure leaves the context as it was.
  auto pool = Buffer<SearchResult>::make(width);
  auto records = Buffer<const std::uint8_t*>::make(width);
  auto ids = Buffer<std::uint64_t>::make(width);
  auto scores = Buffer<float>::make(width);
  if (!pool || !records || !ids || !scores) return std::unexpected(Error::OutOfMemory);
  rerank_pool_ = std::move(*pool);
  candidate_records_ = std::move(*records);
  candidate_ids_ = std::move(*ids);
  candidate_scores_ = std::move(*scores);
  return ok();
}

bool Index::hasRerankStore() const noexcept {
  return rerank_store_ != RerankStore::none && rerank_complete_;
}

float Index::rerankScore(std::uint64_t internal, const float* q) const noexcept {
  KORVANE_ASSERT(hasRerankStore());
  if (rerank_store_ == RerankStore::sq8) return sq8_.score(internal, q);
  return dot(q, originals_.at(internal), dims_.width);
}

LutConstants Index::buildQueryTable(SearchContext& ctx) const noexcept {
  // The table is always built from the query's own 3-bit reconstruction.
  const std::size_t width = dims_.width;
  quantizeQuery(ctx.rotated_query_.data(), width, ctx.decoded_query_.data());
  if (calib_frozen_) {
    return buildScoreLutCalibrated(ctx.decoded_query_.data(), calib_shift_.data(),
                                   calib_scale_.data(), width, ctx.score_lut_.data());
  }
  return buildScoreLut(ctx.decoded_query_.data(), width, ctx.score_lut_.data());
}

// Scores the live candidates, in route order, into ctx.candidate_scores_
// (several at a time, each bit-identical to scoring it alone); returns how
// many, with their internal ids left in the order of `candidates`.
std::size_t Index::scoreCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                                   LutConstants c) const noexcept {
  std::size_t live = 0;
  for (const Candidate& cand : candidates) {
    if (isDeleted(cand.id)) continue;
    ctx.candidate_records_[live] = payloads_.record(cand.id);
    ctx.candidate_ids_[live++] = cand.id;
  }
  scoreRecordsMany(ctx.candidate_records_.data(), live, dims_.width, ctx.score_lut_.data(), c,
                   ctx.candidate_scores_.data());
  return live;
}

Status Index::prepareContext(SearchContext& ctx) const noexcept {
  return prepareContext(ctx, routing_.nodeCount());
}

Status Index::prepareContext(SearchContext& ctx, std::size_t nodes) const noexcept {
  // A context made before the index grew is too small for the graph; grow
  // it (the context is the caller's own mutable object) to what a search
  // can use: a beam of min(m, node count).
  // A context of another width belongs to another index.
  if (ctx.rotated_query_.size() != dims_.width) return std::unexpected(Error::InvalidArgument);
  const std::size_t width = std::min(ctx.m_, nodes);
  if (!ctx.scratch_.fits(nodes, width)) {
    if (auto s = ctx.scratch_.ensureCapacity(nodes, width); !s) return s;
  }
  return ctx.growCandidates(width);
}

std::size_t Index::firstZeroVector(const float* coords, std::size_t n) const noexcept {
  if (metric_ != Metric::cosine) return n;
  for (std::size_t i = 0; i < n; ++i) {
    if (squaredNorm(coords + dims_.dim * i, dims_.dim) == 0.0) return i;
  }
  return n;
}

void Index::rotateQuery(SearchContext& ctx, const float* query) const noexcept {
  // The decoded query's buffer is rebuilt from the rotated query later;
  // until then it holds what codeInput makes of the query.
  const float* x = codeInput(query, ctx.decoded_query_.data(), true, &ctx.query_term_);
  rotation_.apply(x, ctx.rotated_query_.data());
}

void Index::addVectorTerms(SearchContext& ctx, std::size_t live) const noexcept {
  float* scores = ctx.candidate_scores_.data();
  const std::uint64_t* ids = ctx.candidate_ids_.data();
  if (metric_ == Metric::l2) {
    for (std::size_t i = 0; i < live; ++i) {
      scores[i] = rankKey(scores[i], ids[i], ctx.query_term_);
    }
    return;
  }
  if (!hasCentre()) return;
  // The payload estimates ⟨q − μ, x − μ⟩; with the vector's term it ranks
  // candidates by ⟨q, x⟩ − ⟨q, μ⟩, which orders them as ⟨q, x⟩ does.
  for (std::size_t i = 0; i < live; ++i) {
    scores[i] = canonicalNan(scores[i] + centre_terms_[ids[i]]);
  }
}

std::size_t Index::report(std::span<SearchResult> out, std::size_t count) const noexcept {
  if (metric_ != Metric::l2) return count;
  for (std::size_t i = 0; i < count; ++i) out[i].score = canonicalNan(-out[i].score);
  return count;
}

std::size_t Index::search(SearchContext& ctx, const float* query,
                          std::span<SearchResult> out) const noexcept {
  // Nothing committed: nothing to find, and the centre may still change.
  if (out.empty() || committed() == 0) return 0;
  rotateQuery(ctx, query);
  return searchRotated(ctx, out);
}

// A NaN score (a stored vector or a query with an infinite or NaN
// component) ranks below every number in the collectors (TopK), so it never
// keeps a finite result out and comes only after all of them.
std::size_t Index::searchRotated(SearchContext& ctx, std::span<SearchResult> out) const noexcept {
  const std::size_t k = out.size();
  if (k == 0 || liveCount() == 0) return 0;
  // One view for the whole walk: the context is sized for it, and nodes
  // linked after it are not visited.
  const GraphView view = routing_.view();
  if (!prepareContext(ctx, view.node_count)) return 0;
  routeCode(ctx.rotated_query_.data(), ctx.query_code_.data());
  const LutConstants c = buildQueryTable(ctx);
  const std::span<const Candidate> candidates =
      routing_.route(CodeRef{ctx.query_code_.data(), codeWords()}, ctx.m_, ctx.scratch_, view);
  return rankCandidates(ctx, candidates, c, out);
}

std::size_t Index::rankCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                                  LutConstants c, std::span<SearchResult> out) const noexcept {
  const std::size_t k = out.size();
  // A route yields at most m candidates, the capacity of the scoring buffers.
  const std::size_t live = scoreCandidates(ctx, candidates, c);
  addVectorTerms(ctx, live);
  // With a centre (inner product, cosine) the query's term is still to
  // come; the Euclidean keys are whole.
  const bool add_query_term = hasCentre() && metric_ != Metric::l2;
  const float query_term = ctx.query_term_;
  const float* scores = ctx.candidate_scores_.data();
  const std::uint64_t* ids = ctx.candidate_ids_.data();

  TopK top(out);
  if (!hasRerankStore()) {
    for (std::size_t i = 0; i < live; ++i) {
      const float score = add_query_term ? canonicalNan(scores[i] + query_term) : scores[i];
      top.offer({payloads_.id(ids[i]), score});
    }
    return report(out, top.sortDescending());
  }
  // Rerank: the best payload scores form a pool that is scored again from
  // the rerank store.
  const std::size_t wanted = k > SIZE_MAX / c_rerank_factor ? SIZE_MAX : k * c_rerank_factor;
  const std::size_t pool_size = std::min(std::max(wanted, k), ctx.rerank_pool_.size());
  TopK pool(ctx.rerank_pool_.span().first(pool_size));
  for (std::size_t i = 0; i < live; ++i) pool.offer({ids[i], scores[i]});
  const std::size_t pooled = pool.sortDescending();
  const float* q = ctx.rotated_query_.data();
  for (std::size_t i = 0; i < pooled; ++i) {
    const std::uint64_t internal = ctx.rerank_pool_[i].id;
    top.offer({payloads_.id(internal), rankKey(rerankScore(internal, q), internal, query_term)});
  }
  return report(out, top.sortDescending());
}

std::size_t Index::searchFiltered(SearchContext& ctx, const float* query,
                                  std::span<const std::uint64_t> allowed,
                                  std::span<SearchResult> out) const noexcept {
  if (out.empty() || committed() == 0) return 0;
  rotateQuery(ctx, query);
  const float query_term = ctx.query_term_;
  const bool rerank = hasRerankStore();
  LutConstants c{0.0f, 0.0f};
  if (!rerank) c = buildQueryTable(ctx);
  TopK top(out);
  if (!allowed.empty()) {
    const float* q = ctx.rotated_query_.data();
    for (const std::uint64_t id : allowed) {
      const auto internal = internalOf(id);
      if (!internal) continue;
      const float score =
          rerank ? rerankScore(*internal, q)
                 : scoreRecord(payloads_.record(*internal), dims_.width, ctx.score_lut_.data(),
                               c.a, c.b);
      top.offer({id, rankKey(score, *internal, query_term)});
    }
  }
  return report(out, top.sortDescending());
}

}  // namespace korvane
