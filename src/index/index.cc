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
                                        RerankStore store, RotationKind kind,
                                        Metric metric) noexcept {
  auto rotation = Rotation::init(kind, seed);
  if (!rotation) return std::unexpected(rotation.error());
  auto buf = Buffer<float>::make(c_dim);
  if (!buf) return std::unexpected(buf.error());
  Index index;
  index.metric_ = metric;
  if (metric == Metric::cosine) {
    auto normalised = Buffer<float>::make(c_dim);
    if (!normalised) return std::unexpected(normalised.error());
    index.normalised_buf_ = std::move(*normalised);
  }
  index.rotation_ = std::move(*rotation);
  index.routing_ = RoutingGraph::init(ef_construction);
  index.rotate_buf_ = std::move(*buf);
  index.rerank_store_ = store;
  return index;
}

std::size_t Index::memoryBytes() const noexcept {
  return rotation_.memoryBytes() + payloads_.capacity() * sizeof(TurboQuantPayload) +
         routing_.memoryBytes() + rotate_buf_.size() * sizeof(float) +
         (calib_shift_.capacity() + calib_scale_.capacity() + originals_.capacity()) *
             sizeof(float) +
         sq8_.memoryBytes() + id_to_internal_.memoryBytes() + tombstones_.memoryBytes() +
         (centre_.capacity() + centre_terms_.capacity() + centred_buf_.size() +
          normalised_buf_.size()) *
             sizeof(float);
}

std::expected<Index, Error> Index::assemble(IndexParts parts) noexcept {
  auto buf = Buffer<float>::make(c_dim);
  if (!buf) return std::unexpected(buf.error());
  Index index;
  index.rotation_ = std::move(parts.rotation);
  index.payloads_ = std::move(parts.payloads);
  index.routing_ = std::move(parts.routing);
  index.rotate_buf_ = std::move(*buf);
  index.calib_shift_ = std::move(parts.calib_shift);
  index.calib_scale_ = std::move(parts.calib_scale);
  index.originals_ = std::move(parts.originals);
  index.sq8_ = Sq8Store(std::move(parts.sq8_codes), std::move(parts.sq8_scales));
  index.tombstones_ = std::move(parts.tombstones);
  index.rerank_store_ = parts.rerank_store;
  index.calib_frozen_ = parts.calib_frozen;
  index.learns_centre_ = parts.learns_centre;
  index.metric_ = parts.metric;
  if (index.metric_ == Metric::cosine) {
    auto normalised = Buffer<float>::make(c_dim);
    if (!normalised) return std::unexpected(normalised.error());
    index.normalised_buf_ = std::move(*normalised);
  }
  const std::size_t n = index.payloads_.size();
  if (!parts.centre.empty()) {
    // A centre that is not finite would make every score NaN; one without a
    // term per payload would leave some vectors without theirs.
    if (parts.centre.size() != c_dim || !allFinite(parts.centre) ||
        parts.centre_terms.size() != n) {
      return std::unexpected(Error::CorruptIndex);
    }
    auto centred = Buffer<float>::make(c_dim);
    if (!centred) return std::unexpected(centred.error());
    index.centred_buf_ = std::move(*centred);
    index.centre_ = std::move(parts.centre);
    index.centre_terms_ = std::move(parts.centre_terms);
    index.centre_origin_ =
        parts.centre_origin == CentreOrigin::given ? CentreOrigin::given : CentreOrigin::learned;
  } else if (!parts.centre_terms.empty()) {
    return std::unexpected(Error::CorruptIndex);
  }
  if (auto s = index.id_to_internal_.reserve(n); !s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < n; ++i) {
    if (index.isDeleted(i)) continue;
    const std::uint64_t user = index.payloads_[i].id;
    // Two live vectors with one user id would leave the map and the live
    // count disagreeing: such an image is damaged.
    if (index.id_to_internal_.contains(user)) return std::unexpected(Error::CorruptIndex);
    index.id_to_internal_.insertReserved(user, i);
    ++index.live_count_;
  }
  return index;
}

// ---- insertion ----

Status Index::add(std::uint64_t id, std::span<const float> coords) noexcept {
  if (coords.size() != c_dim) return std::unexpected(Error::DimensionMismatch);
  if (id_to_internal_.contains(id)) return std::unexpected(Error::DuplicateId);
  const float* x = metricInput(metric_, coords.data(), normalised_buf_.data());
  if (x == nullptr) return std::unexpected(Error::InvalidArgument);
  if (!hasCentre()) {
    rotation_.apply(x, rotate_buf_.data());
    return insertRotated(id, rotate_buf_.data());
  }
  // The centre is subtracted before the rotation: x − μ is exact where x
  // and μ are close, which Rx − Rμ would not be.
  float* centred = centred_buf_.data();
  subtractCentre(x, centre_.data(), centred);
  rotation_.apply(centred, rotate_buf_.data());
  return insertRotated(id, rotate_buf_.data(), centreTerm(centre_.data(), centred));
}

Status Index::insertRotated(std::uint64_t id, const float* rotated, float centre_term) noexcept {
  if (id_to_internal_.contains(id)) return std::unexpected(Error::DuplicateId);
  const TurboQuantPayload payload =
      TurboQuantPayload::encodeWithCalibration(id, rotated, calib_shift_, calib_scale_);
  return commitVector(id, payload, rotated, centre_term, routeCode(rotated), GraphStep{});
}

// ---- centre ----

Status Index::setCentre(std::span<const float> centre) noexcept {
  if (centre.size() != c_dim) return std::unexpected(Error::DimensionMismatch);
  // Every stored code describes its vector relative to the centre it was
  // made with: the centre can only be chosen before the first vector.
  if (!payloads_.empty() || !allFinite(centre)) return std::unexpected(Error::InvalidArgument);
  std::vector<float> values;
  if (auto s = tryReserve(values, c_dim); !s) return s;
  auto centred = Buffer<float>::make(c_dim);
  if (!centred) return std::unexpected(centred.error());
  values.assign(centre.begin(), centre.end());
  centre_ = std::move(values);
  centred_buf_ = std::move(*centred);
  centre_terms_.clear();
  centre_origin_ = CentreOrigin::given;
  return ok();
}

Status Index::trainCentre(const float* vectors, std::size_t n) noexcept {
  if (!payloads_.empty()) return std::unexpected(Error::InvalidArgument);
  std::vector<float> mean;
  if (auto s = tryResize(mean, c_dim); !s) return s;
  if (metric_ == Metric::cosine) {
    // The mean of what the index will code, the vectors at unit length,
    // summed as meanOfFinite sums, one vector at a time.
    std::vector<float> unit;
    std::vector<double> sum;
    if (auto s = tryResize(unit, c_dim); !s) return s;
    if (auto s = tryResize(sum, c_dim); !s) return s;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!normalise(vectors + c_dim * i, unit.data()) || !allFinite(unit)) continue;
      for (std::size_t j = 0; j < c_dim; ++j) sum[j] += static_cast<double>(unit[j]);
      ++kept;
    }
    if (kept == 0) return std::unexpected(Error::InvalidArgument);
    for (std::size_t j = 0; j < c_dim; ++j) {
      mean[j] = static_cast<float>(sum[j] / static_cast<double>(kept));
    }
  } else if (meanOfFinite(vectors, n, mean.data()) == 0) {
    return std::unexpected(Error::InvalidArgument);
  }
  if (auto s = setCentre(mean); !s) return s;
  centre_origin_ = CentreOrigin::learned;
  return ok();
}

Status Index::reserveRerankRecord() noexcept {
  switch (rerank_store_) {
    case RerankStore::none:
      return ok();
    case RerankStore::fp32:
      return tryReserveMore(originals_, c_dim);
    case RerankStore::sq8:
      return sq8_.reserveOne();
  }
  return ok();
}

void Index::appendRerankRecord(const float* rotated) noexcept {
  switch (rerank_store_) {
    case RerankStore::none:
      return;
    case RerankStore::fp32:
      originals_.insert(originals_.end(), rotated, rotated + c_dim);
      return;
    case RerankStore::sq8:
      sq8_.appendReserved(rotated);
      return;
  }
}

void Index::registerId(std::uint64_t id, std::uint64_t internal) noexcept {
  KORVANE_ASSERT(!id_to_internal_.contains(id));
  id_to_internal_.insertReserved(id, internal);
  ++live_count_;
}

Status Index::commitVector(std::uint64_t id, const TurboQuantPayload& payload,
                           const float* rotated, float centre_term, const BitVector& code,
                           const GraphStep& step) noexcept {
  if (id_to_internal_.contains(id)) return std::unexpected(Error::DuplicateId);
  // Everything that can fail comes first and changes nothing visible (spare
  // capacity only); the graph insertion is all-or-nothing itself; the
  // appends that follow are into reserved room and cannot fail.
  if (auto s = tryReserveMore(payloads_, 1); !s) return s;
  if (auto s = reserveRerankRecord(); !s) return s;
  if (hasCentre()) {
    if (auto s = tryReserveMore(centre_terms_, 1); !s) return s;
  }
  if (auto s = id_to_internal_.reserve(id_to_internal_.size() + 1); !s) return s;
  const std::uint64_t internal = payloads_.size();
  Status linked = step.plan != nullptr ? routing_.commitPlanned(internal, code, *step.plan)
                  : step.draw_level   ? routing_.insert(internal, code)
                                      : routing_.insertWithLevel(internal, code, step.level);
  if (!linked) return linked;
  payloads_.push_back(payload);
  appendRerankRecord(rotated);
  if (hasCentre()) centre_terms_.push_back(centre_term);
  registerId(id, internal);
  return ok();
}

// ---- deletion ----

std::expected<bool, Error> Index::remove(std::uint64_t id) noexcept {
  const std::uint64_t* found = id_to_internal_.find(id);
  if (found == nullptr) return false;
  const std::uint64_t internal = *found;
  if (internal >= tombstones_.size()) {
    if (auto s = tombstones_.resize(payloads_.size()); !s) return std::unexpected(s.error());
  }
  id_to_internal_.erase(id);
  tombstones_.set(internal);
  --live_count_;
  return true;
}

// ---- search ----

std::expected<SearchContext, Error> SearchContext::init(const Index& index,
                                                        std::size_t m) noexcept {
  SearchContext ctx;
  ctx.m_ = m;
  auto rq = Buffer<float>::make(c_dim);
  auto dq = Buffer<float>::make(c_dim);
  auto lut = Buffer<float>::make(c_dim * 8);
  if (!rq || !dq || !lut) return std::unexpected(Error::OutOfMemory);
  ctx.rotated_query_ = std::move(*rq);
  ctx.decoded_query_ = std::move(*dq);
  ctx.score_lut_ = std::move(*lut);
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
         rerank_pool_.size() * sizeof(SearchResult) +
         candidate_payloads_.size() * sizeof(const TurboQuantPayload*) +
         candidate_scores_.size() * sizeof(float);
}

Status SearchContext::growCandidates(std::size_t width) noexcept {
  if (candidate_scores_.size() >= width) return ok();
  // All three first, so that a failure leaves the context as it was.
  auto pool = Buffer<SearchResult>::make(width);
  auto cps = Buffer<const TurboQuantPayload*>::make(width);
  auto css = Buffer<float>::make(width);
  if (!pool || !cps || !css) return std::unexpected(Error::OutOfMemory);
  rerank_pool_ = std::move(*pool);
  candidate_payloads_ = std::move(*cps);
  candidate_scores_ = std::move(*css);
  return ok();
}

bool Index::hasRerankStore() const noexcept {
  const std::size_t records = payloads_.size();
  switch (rerank_store_) {
    case RerankStore::none:
      return false;
    case RerankStore::fp32:
      return originals_.size() / c_dim == records && originals_.size() % c_dim == 0;
    case RerankStore::sq8:
      return sq8_.holdsExactly(records);
  }
  return false;
}

float Index::rerankScore(std::uint64_t internal, const float* q) const noexcept {
  KORVANE_ASSERT(hasRerankStore() && internal < payloads_.size());
  if (rerank_store_ == RerankStore::sq8) return sq8_.score(internal, q);
  return dot(q, originals_.data() + c_dim * internal, c_dim);
}

LutConstants Index::buildQueryTable(SearchContext& ctx) const noexcept {
  // The table is always built from the query's own 3-bit reconstruction.
  quantizeQuery(ctx.rotated_query_.data(), c_dim, ctx.decoded_query_.data());
  if (calib_frozen_) {
    return buildScoreLutCalibrated(ctx.decoded_query_.data(), calib_shift_.data(),
                                   calib_scale_.data(), ctx.score_lut_.data());
  }
  return buildScoreLut(ctx.decoded_query_.data(), ctx.score_lut_.data());
}

// Scores the live candidates, in route order, into ctx.candidate_scores_
// (several at a time, each bit-identical to scoring it alone); returns how
// many, with their internal ids left in the order of `candidates`.
std::size_t Index::scoreCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                                   LutConstants c) const noexcept {
  std::size_t live = 0;
  for (const Candidate& cand : candidates) {
    if (isDeleted(cand.id)) continue;
    ctx.candidate_payloads_[live++] = &payloads_[cand.id];
  }
  scoreLutMany(ctx.candidate_payloads_.data(), live, ctx.score_lut_.data(), c,
               ctx.candidate_scores_.data());
  return live;
}

Status Index::prepareContext(SearchContext& ctx) const noexcept {
  // A context made before the index grew is too small for the graph; grow
  // it (the context is the caller's own mutable object) to what a search
  // can use: a beam of min(m, node count).
  const std::size_t nodes = routing_.nodeCount();
  const std::size_t width = std::min(ctx.m_, nodes);
  if (!ctx.scratch_.fits(nodes, width)) {
    if (auto s = ctx.scratch_.ensureCapacity(nodes, width); !s) return s;
  }
  return ctx.growCandidates(width);
}

std::size_t Index::firstZeroVector(const float* coords, std::size_t n) const noexcept {
  if (metric_ != Metric::cosine) return n;
  for (std::size_t i = 0; i < n; ++i) {
    if (squaredNorm(coords + c_dim * i) == 0.0) return i;
  }
  return n;
}

void Index::rotateQuery(SearchContext& ctx, const float* query) const noexcept {
  if (metric_ == Metric::cosine) {
    // The decoded query's buffer holds q / ‖q‖ (then, with a centre, that
    // minus μ) until it is rebuilt from the rotated one. A query of norm 0
    // is taken as it is: every cosine with it is 0.
    float* unit = ctx.decoded_query_.data();
    if (!normalise(query, unit)) std::copy_n(query, c_dim, unit);
    if (!hasCentre()) {
      rotation_.apply(unit, ctx.rotated_query_.data());
      ctx.query_term_ = 0.0f;
      return;
    }
    ctx.query_term_ = dot(unit, centre_.data(), c_dim);
    subtractCentre(unit, centre_.data(), unit);
    rotation_.apply(unit, ctx.rotated_query_.data());
    return;
  }
  if (!hasCentre()) {
    rotation_.apply(query, ctx.rotated_query_.data());
    ctx.query_term_ = 0.0f;
    return;
  }
  // The decoded query is rebuilt from the rotated one later; until then
  // its buffer holds q − μ.
  float* centred = ctx.decoded_query_.data();
  subtractCentre(query, centre_.data(), centred);
  rotation_.apply(centred, ctx.rotated_query_.data());
  ctx.query_term_ = dot(query, centre_.data(), c_dim);
}

void Index::addCentreTerms(SearchContext& ctx, std::size_t live) const noexcept {
  // The payload estimates ⟨q − μ, x − μ⟩; with the vector's term it ranks
  // candidates by ⟨q, x⟩ − ⟨q, μ⟩, which orders them as ⟨q, x⟩ does.
  float* scores = ctx.candidate_scores_.data();
  for (std::size_t i = 0; i < live; ++i) {
    const auto internal =
        static_cast<std::size_t>(ctx.candidate_payloads_[i] - payloads_.data());
    scores[i] = canonicalNan(scores[i] + centre_terms_[internal]);
  }
}

std::size_t Index::search(SearchContext& ctx, const float* query,
                          std::span<SearchResult> out) const noexcept {
  rotateQuery(ctx, query);
  return searchRotated(ctx, out);
}

// A NaN score (a stored vector or a query with an infinite or NaN
// component) ranks below every number in the collectors (TopK), so it never
// keeps a finite result out and comes only after all of them.
std::size_t Index::searchRotated(SearchContext& ctx, std::span<SearchResult> out) const noexcept {
  const std::size_t k = out.size();
  if (k == 0 || live_count_ == 0) return 0;
  if (!prepareContext(ctx)) return 0;
  const BitVector code = routeCode(ctx.rotated_query_.data());
  const LutConstants c = buildQueryTable(ctx);
  const std::span<const Candidate> candidates = routing_.route(code, ctx.m_, ctx.scratch_);
  return rankCandidates(ctx, candidates, c, out);
}

std::size_t Index::rankCandidates(SearchContext& ctx, std::span<const Candidate> candidates,
                                  LutConstants c, std::span<SearchResult> out) const noexcept {
  const std::size_t k = out.size();
  // A route yields at most m candidates, the capacity of the scoring buffers.
  const std::size_t live = scoreCandidates(ctx, candidates, c);
  const bool centred = hasCentre();
  if (centred) addCentreTerms(ctx, live);
  const float query_term = ctx.query_term_;
  const float* scores = ctx.candidate_scores_.data();

  TopK top(out);
  if (!hasRerankStore()) {
    for (std::size_t i = 0; i < live; ++i) {
      const float score = centred ? canonicalNan(scores[i] + query_term) : scores[i];
      top.offer({ctx.candidate_payloads_[i]->id, score});
    }
    return top.sortDescending();
  }
  // Rerank: the best payload scores form a pool that is scored again from
  // the rerank store.
  const std::size_t wanted = k > SIZE_MAX / c_rerank_factor ? SIZE_MAX : k * c_rerank_factor;
  const std::size_t pool_size = std::min(std::max(wanted, k), ctx.rerank_pool_.size());
  TopK pool(ctx.rerank_pool_.span().first(pool_size));
  for (std::size_t i = 0; i < live; ++i) {
    const auto internal =
        static_cast<std::uint64_t>(ctx.candidate_payloads_[i] - payloads_.data());
    pool.offer({internal, scores[i]});
  }
  const std::size_t pooled = pool.sortDescending();
  const float* q = ctx.rotated_query_.data();
  for (std::size_t i = 0; i < pooled; ++i) {
    const std::uint64_t internal = ctx.rerank_pool_[i].id;
    top.offer({payloads_[internal].id, centredScore(rerankScore(internal, q), internal,
                                                     query_term)});
  }
  return top.sortDescending();
}

std::size_t Index::searchFiltered(SearchContext& ctx, const float* query,
                                  std::span<const std::uint64_t> allowed,
                                  std::span<SearchResult> out) const noexcept {
  rotateQuery(ctx, query);
  const float query_term = ctx.query_term_;
  const bool rerank = hasRerankStore();
  LutConstants c{0.0f, 0.0f};
  if (!rerank) c = buildQueryTable(ctx);
  TopK top(out);
  if (!allowed.empty() && !id_to_internal_.empty()) {
    const float* q = ctx.rotated_query_.data();
    for (const std::uint64_t id : allowed) {
      const std::uint64_t* internal = id_to_internal_.find(id);
      if (internal == nullptr) continue;
      const float score = rerank ? rerankScore(*internal, q)
                                 : scoreLut(payloads_[*internal], ctx.score_lut_.data(), c.a, c.b);
      top.offer({id, centredScore(score, *internal, query_term)});
    }
  }
  return top.sortDescending();
}

}  // namespace korvane
