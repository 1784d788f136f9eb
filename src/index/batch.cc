// Batch insertion and batch search: the parts of Index that start threads.
#include <algorithm>
#include <atomic>
#include <thread>

#include "index/index.h"
#include "util/threads.h"

namespace korvane {

namespace {

// The largest number of vectors in one chunk of a batch insertion.
constexpr std::size_t c_max_batch = 1024;
// Vectors a batch-insertion worker prepares (rotates) together.
constexpr std::size_t c_prepare_block = 30;
// Queries a batch-search worker rotates together.
constexpr std::size_t c_query_block = 32;

}  // namespace

// Staging arrays of one chunk of a batch insertion, one slot per vector.
struct Index::Staged {
  Buffer<float> rotated;  // slot i at width * i
  // What codeInput makes of each vector, when it makes anything (slot i at
  // width * i), and each vector's term.
  Buffer<float> prepared;
  std::vector<float> terms;
  Buffer<std::uint8_t> records;  // slot i at the record size * i
  Buffer<std::uint64_t> bits;    // slot i at the code words * i
  std::vector<std::size_t> levels;
  std::vector<InsertPlan> plans;

  [[nodiscard]] Status init(std::size_t slots, const Index& index) noexcept {
    const std::size_t width = index.width();
    auto r = Buffer<float>::make(slots * width);
    auto rec = Buffer<std::uint8_t>::make(slots * payloadRecordBytes(width));
    auto b = Buffer<std::uint64_t>::make(slots * index.codeWords());
    if (!r || !rec || !b) return std::unexpected(Error::OutOfMemory);
    rotated = std::move(*r);
    records = std::move(*rec);
    bits = std::move(*b);
    if (index.codesNeedWork()) {
      auto p = Buffer<float>::make(slots * width);
      if (!p) return std::unexpected(p.error());
      prepared = std::move(*p);
    }
    if (auto s = tryResize(terms, slots); !s) return s;
    if (auto s = tryResize(levels, slots); !s) return s;
    return tryResize(plans, slots);
  }
  CodeRef code(const Index& index, std::size_t i) const noexcept {
    return CodeRef{bits.data() + index.codeWords() * i, index.codeWords()};
  }
};

// One chunk of a batch insertion and its staging.
struct Index::Worker {
  const Index* index;
  Staged* staged;
  const float* batch_coords;
  const std::uint64_t* batch_ids;
  std::size_t batch_len;
  // The next block of slots to prepare, taken by whichever worker is free.
  std::atomic<std::size_t>* next_block;

  // What depends on the vectors alone: the rotation (a block of vectors at
  // once, blocked over the matrix), the payload and the code. Every slot
  // gets the same bits whichever worker prepares it.
  void prepare() const noexcept {
    const std::size_t dim = index->dim();
    const std::size_t width = index->width();
    const std::size_t record_bytes = payloadRecordBytes(width);
    for (;;) {
      const std::size_t first = c_prepare_block * next_block->fetch_add(1);
      if (first >= batch_len) return;
      const std::size_t count = std::min(c_prepare_block, batch_len - first);
      float* rotated = staged->rotated.data() + width * first;
      const float* input = batch_coords + dim * first;
      if (index->codesNeedWork()) {
        // What the metric and the centre make of the vectors, padded
        // (addBatch has refused any of norm 0 that the cosine could not
        // scale).
        float* prepared = staged->prepared.data() + width * first;
        for (std::size_t i = 0; i < count; ++i) {
          (void)index->codeInput(input + dim * i, prepared + width * i, false,
                                 &staged->terms[first + i]);
        }
        index->rotation_.applyBatch(prepared, width, count, rotated, width);
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          (void)index->codeInput(input + dim * i, nullptr, false, &staged->terms[first + i]);
        }
        index->rotation_.applyBatch(input, dim, count, rotated, width);
      }
      for (std::size_t i = first; i < first + count; ++i) {
        const float* r = staged->rotated.data() + width * i;
        encodePayloadRecord(r, width, index->calib_shift_, index->calib_scale_,
                            staged->records.data() + record_bytes * i);
        index->routeCode(r, staged->bits.data() + index->codeWords() * i);
      }
    }
  }

  // The insertion plans, against the graph as the chunk begins: worker t
  // of `stride` plans slots t, t + stride, …
  void plan(std::size_t t, std::size_t stride, TraversalScratch& scratch) const noexcept {
    for (std::size_t i = t; i < batch_len; i += stride) {
      staged->plans[i] =
          index->routing_.planInsert(staged->code(*index, i), staged->levels[i], scratch);
    }
  }
};

Status Index::validateNewIds(std::span<const std::uint64_t> ids, std::size_t* at) const noexcept {
  HashMap<std::uint8_t> seen;
  if (auto s = seen.reserve(ids.size()); !s) return s;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (id_to_internal_.find(ids[i]) || seen.contains(ids[i])) {
      if (at != nullptr) *at = i;
      return std::unexpected(Error::DuplicateId);
    }
    seen.insertReserved(ids[i], 1);
  }
  return ok();
}

Status Index::addBatch(std::span<const std::uint64_t> ids, const float* coords,
                       std::size_t threads, std::size_t* duplicate_at) noexcept {
  const std::size_t n = ids.size();
  if (n == 0) return ok();
  if (auto s = validateNewIds(ids, duplicate_at); !s) return s;
  if (firstZeroVector(coords, n) != n) return std::unexpected(Error::InvalidArgument);
  bool learnt = false;
  if (learnsCentre() && n >= c_centre_sample) {
    // A batch whose vectors are all damaged teaches nothing: the index then
    // stays without a centre, as it would after a smaller first batch.
    const Status trained = trainCentre(coords, n);
    if (!trained && trained.error() != Error::InvalidArgument) return trained;
    learnt = trained.has_value();
  }
  // A call that commits nothing leaves the index as it found it, without
  // the centre it may have just learnt.
  const Status added = addBatchChunks(ids, coords, threads);
  if (!added && payloads_.empty()) {
    // Nothing was committed to an empty index: it gives back the room it
    // reserved for the batch, and the centre it may have just learnt.
    // Searches of an index with nothing committed read none of it, so
    // the stores may be replaced under them; a save waits.
    const std::lock_guard lock(commit_mutex_);
    if (learnt) centre_.clear();
    payloads_ = PayloadStore(dims_.width);
    originals_ = SlotArray<float>(dims_.width);
    sq8_ = Sq8Store(dims_.width);
    centre_terms_ = SlotArray<float>();
    norms_ = SlotArray<float>();
    id_to_internal_.clear();
  }
  return added;
}

Status Index::addBatchChunks(std::span<const std::uint64_t> ids, const float* coords,
                             std::size_t threads) noexcept {
  const std::size_t n = ids.size();
  {
    // The room is made while no save reads the stores' bookkeeping.
    const std::lock_guard lock(commit_mutex_);
    if (auto s = reserveVectors(n); !s) return s;
  }

  // The plans of a chunk depend only on the graph as the chunk began, never
  // on which thread made them, so capping the number of threads changes no
  // result; it only bounds the memory and the OS threads a call can take.
  const std::size_t requested = std::max<std::size_t>(threads, 1);
  const std::size_t workers = std::min({requested, maxBatchThreads(), std::min(n, c_max_batch)});

  // Two stagings: while this thread commits one chunk, the other workers
  // prepare the next one (rotation, payloads and codes need no graph).
  Staged staging[2];
  for (Staged& s : staging) {
    if (auto r = s.init(std::min(n, c_max_batch), *this); !r) {
      return r;
    }
  }
  std::vector<TraversalScratch> scratches;
  if (auto s = tryResize(scratches, workers); !s) return s;
  std::vector<std::thread> handles;
  if (auto s = tryReserve(handles, workers); !s) return s;

  // The chunk that starts at `first` once `nodes` vectors are in the graph:
  // small while the graph is small, so that early plans see enough of it.
  std::atomic<std::size_t> blocks[2];
  auto chunkAt = [&](std::size_t first, std::size_t nodes, std::size_t c) noexcept {
    blocks[c % 2].store(0);
    return Worker{this, &staging[c % 2], coords + dims_.dim * first, ids.data() + first,
                  std::min({c_max_batch, n - first, std::max<std::size_t>(nodes, 1)}),
                  &blocks[c % 2]};
  };
  auto blocksOf = [](std::size_t len) noexcept {
    return (len + c_prepare_block - 1) / c_prepare_block;
  };

  std::size_t next = 0;
  Worker chunk = chunkAt(0, routing_.nodeCount(), 0);
  {
    const std::size_t started = std::min(workers, blocksOf(chunk.batch_len));
    const Status ran =
        runOnThreads(started, handles, [&](std::size_t) noexcept { chunk.prepare(); });
    if (!ran) return ran;
  }
  for (std::size_t c = 0; next < n; ++c) {
    Staged& staged = *chunk.staged;
    const std::size_t batch = chunk.batch_len;
    // The graph's room for the rest of the batch, once it has a layer 0 (the
    // first chunk of an empty index creates it).
    {
      const std::lock_guard lock(commit_mutex_);
      if (auto s = routing_.reserveNodes(n - next); !s) return s;
    }
    // Levels are drawn here, in input order, before any planning, from a
    // copy of the generator; the graph's own generator takes each draw as
    // its vector commits, so it always stands where the committed vectors
    // left it (what a file saved meanwhile records), and a failure leaves
    // it as if only they had been inserted.
    Xoshiro256pp ahead = routing_.levelRng();
    for (std::size_t i = 0; i < batch; ++i) staged.levels[i] = drawLevel(ahead);

    for (TraversalScratch& scratch : scratches) {
      if (auto s = routing_.prepareScratch(scratch); !s) return s;
    }
    // A thread beyond the chunk's size would find no work: start at most
    // one per vector, none besides the calling thread for a single vector.
    const std::size_t started = std::min(workers, batch);
    const Status planned = runOnThreads(started, handles, [&](std::size_t t) noexcept {
      chunk.plan(t, started, scratches[t]);
    });
    if (!planned) return planned;

    // Commit in input order on this thread. A vector without a plan is
    // inserted the one-at-a-time way and sees every vector committed so far.
    // Meanwhile the other workers prepare the next chunk, whose extent is
    // known (the graph will have grown by this chunk), and this thread joins
    // them once it has committed.
    const bool more = next + batch < n;
    Worker following = more ? chunkAt(next + batch, routing_.nodeCount() + batch, c + 1) : chunk;
    const std::size_t helpers = more ? std::min(workers - 1, blocksOf(following.batch_len)) : 0;
    std::size_t committed_count = 0;
    Status committed = ok();
    const Status ran = runOnThreads(helpers + 1, handles, [&](std::size_t t) noexcept {
      if (t > 0) {
        following.prepare();
        return;
      }
      for (; committed_count < batch; ++committed_count) {
        const std::size_t i = committed_count;
        GraphStep step;
        step.draw_level = false;
        step.level = staged.levels[i];
        step.drawn_ahead = true;
        if (staged.plans[i].planned) step.plan = &staged.plans[i];
        committed = commitVector(ids[next + i],
                                 staged.records.data() + payloads_.recordBytes() * i,
                                 staged.rotated.data() + dims_.width * i, staged.terms[i],
                                 staged.code(*this, i), step);
        if (!committed) return;
      }
      if (more) following.prepare();
    });
    if (!ran) return ran;
    if (!committed) return committed;
    next += batch;
    chunk = following;
  }
  return ok();
}

template <class Answer>
Status Index::answerBatch(const float* queries, std::span<std::size_t> counts, std::size_t m,
                          std::size_t threads, Answer&& answer) const noexcept {
  const std::size_t n = counts.size();
  // Nothing committed: nothing to find, and the centre the queries would
  // be coded with may still change.
  if (committed() == 0) {
    std::fill(counts.begin(), counts.end(), std::size_t{0});
    return ok();
  }
  // Every query is answered by the same search whatever worker takes it, so
  // the cap on threads changes no result.
  const std::size_t workers =
      std::min({std::max<std::size_t>(threads, 1), std::max<std::size_t>(n, 1),
                maxBatchThreads()});
  std::vector<SearchContext> contexts;
  if (auto s = tryReserve(contexts, workers); !s) return s;
  // Contexts of earlier calls first: making one costs a pass over a byte
  // per node (its visit marks), which a small batch of a large index would
  // otherwise pay on every call. They are kept for one breadth, the last
  // asked; a context made before the index grew grows as it searches.
  {
    const std::lock_guard lock(pool_mutex_);
    while (contexts.size() < workers && !context_pool_.empty()) {
      if (context_pool_.back().m() == m) contexts.push_back(std::move(context_pool_.back()));
      context_pool_.pop_back();
    }
  }
  // Per worker: a block of rotated queries and, when codeInput makes
  // something of a query, the block of what it made followed by the
  // queries' terms.
  const std::size_t dim = dims_.dim;
  const std::size_t width = dims_.width;
  const bool work = codesNeedWork();
  std::vector<Buffer<float>> rotated;
  if (auto s = tryReserve(rotated, workers); !s) return s;
  std::vector<Buffer<float>> prepared_blocks;
  if (auto s = tryReserve(prepared_blocks, work ? workers : 0); !s) return s;
  for (std::size_t w = 0; w < workers; ++w) {
    if (w >= contexts.size()) {
      auto ctx = SearchContext::init(*this, m);
      if (!ctx) return std::unexpected(ctx.error());
      contexts.push_back(std::move(*ctx));
    }
    auto buf = Buffer<float>::make(c_query_block * width);
    if (!buf) return std::unexpected(buf.error());
    rotated.push_back(std::move(*buf));
    if (work) {
      auto pbuf = Buffer<float>::make(c_query_block * (width + 1));
      if (!pbuf) return std::unexpected(pbuf.error());
      prepared_blocks.push_back(std::move(*pbuf));
    }
  }
  std::vector<std::thread> handles;
  if (auto s = tryReserve(handles, workers); !s) return s;

  // Worker t answers queries t, t + W, t + 2W, …, rotating them in blocks so
  // that the matrix is read once per block instead of once per query.
  auto run = [&](std::size_t t) noexcept {
    SearchContext& ctx = contexts[t];
    float* block = rotated[t].data();
    for (std::size_t first = t; first < n; first += c_query_block * workers) {
      const std::size_t in_block = std::min(c_query_block, (n - first + workers - 1) / workers);
      // The block's queries: every workers-th row of the input, or what
      // codeInput makes of them side by side, as search takes them.
      const float* source = queries + dim * first;
      const std::size_t stride = dim * workers;
      if (!work) {
        rotation_.applyBatch(source, stride, in_block, block, width);
        for (std::size_t b = 0; b < in_block; ++b) {
          const std::size_t q = first + b * workers;
          std::copy_n(block + width * b, width, ctx.rotatedQuery());
          (void)codeInput(source + stride * b, nullptr, true, &ctx.query_term_);
          answer(ctx, q);
        }
        continue;
      }
      float* pblock = prepared_blocks[t].data();
      float* terms = pblock + c_query_block * width;
      for (std::size_t b = 0; b < in_block; ++b) {
        (void)codeInput(source + stride * b, pblock + width * b, true, &terms[b]);
      }
      rotation_.applyBatch(pblock, width, in_block, block, width);
      for (std::size_t b = 0; b < in_block; ++b) {
        const std::size_t q = first + b * workers;
        std::copy_n(block + width * b, width, ctx.rotatedQuery());
        ctx.query_term_ = terms[b];
        answer(ctx, q);
      }
    }
  };
  const Status ran = runOnThreads(workers, handles, run);
  // The contexts wait for the next call (no more than a call can use);
  // without room for them they are simply freed.
  const std::lock_guard lock(pool_mutex_);
  const std::size_t room = maxBatchThreads() - std::min(maxBatchThreads(), context_pool_.size());
  const std::size_t kept = std::min(contexts.size(), room);
  if (tryReserve(context_pool_, context_pool_.size() + kept)) {
    for (std::size_t w = 0; w < kept; ++w) context_pool_.push_back(std::move(contexts[w]));
  }
  return ran;
}

Status Index::searchBatch(const float* queries, std::size_t k, std::span<SearchResult> results,
                          std::span<std::size_t> counts, std::size_t m,
                          std::size_t threads) const noexcept {
  return answerBatch(queries, counts, m, threads, [&](SearchContext& ctx, std::size_t q) noexcept {
    counts[q] = searchRotated(ctx, results.subspan(k * q, k));
  });
}

Status Index::searchAllowedBatch(const float* queries, std::size_t k,
                                 std::span<SearchResult> results, std::span<std::size_t> counts,
                                 const AllowFilter& filter, FilterStrategy strategy,
                                 std::size_t m, std::size_t threads) const noexcept {
  if (!serves(filter)) return std::unexpected(Error::InvalidArgument);
  // One strategy for the whole batch, chosen before any worker starts: a
  // predicate is asked about its sample once, on the calling thread.
  if (strategy == FilterStrategy::automatic) strategy = chooseStrategy(filter, m);
  return answerBatch(queries, counts, m, threads, [&](SearchContext& ctx, std::size_t q) noexcept {
    counts[q] = searchAllowedRotated(ctx, filter, strategy, results.subspan(k * q, k));
  });
}

}  // namespace korvane
