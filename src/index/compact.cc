// Compaction: the index without the records of its removed vectors.
#include <algorithm>

#include "index/index.h"

namespace korvane {

Index::RemovedRecords Index::removedRecords() const noexcept {
  RemovedRecords r;
  r.count = tombstones_.count();
  if (r.count == 0) return r;
  const std::size_t width = dims_.width;
  std::size_t per_record = sizeof(std::uint64_t) + payloads_.recordBytes();
  if (hasCentre() && metric_ != Metric::l2) per_record += sizeof(float);
  if (metric_ == Metric::l2) per_record += sizeof(float);
  switch (effectiveStore()) {
    case RerankStore::none:
      break;
    case RerankStore::fp32:
      per_record += width * sizeof(float);
      break;
    case RerankStore::sq8:
      per_record += width * sizeof(std::int8_t) + sizeof(float);
      break;
  }
  r.bytes = r.count * per_record + routing_.recordBytes(tombstones_);
  return r;
}

Status Index::compact(std::size_t threads) noexcept {
  const std::size_t removed = tombstones_.count();
  if (removed == 0) return ok();
  const std::size_t n = payloads_.size();
  const std::size_t kept = n - removed;
  // An incomplete store (possible only in an index assembled from parts)
  // has no record per vector to move; it is dropped.
  const RerankStore store = effectiveStore();

  // Everything is built aside, sized exactly; the index changes only once
  // nothing can fail any more.
  const std::size_t width = dims_.width;
  const bool centre_terms_kept = hasCentre() && metric_ != Metric::l2;
  const bool l2 = metric_ == Metric::l2;
  PayloadStore payloads(width);
  std::vector<float> originals;
  std::vector<std::int8_t> sq8_codes;
  std::vector<float> sq8_scales;
  std::vector<float> centre_terms;
  std::vector<float> norms;
  HashMap<std::uint64_t> id_to_internal;
  if (auto s = payloads.reserveMore(kept); !s) return s;
  if (centre_terms_kept) {
    if (auto s = tryReserve(centre_terms, kept); !s) return s;
  }
  if (l2) {
    if (auto s = tryReserve(norms, kept); !s) return s;
  }
  if (store == RerankStore::fp32) {
    if (auto s = tryReserve(originals, kept * width); !s) return s;
  }
  if (store == RerankStore::sq8) {
    if (auto s = tryReserve(sq8_codes, kept * width); !s) return s;
    if (auto s = tryReserve(sq8_scales, kept); !s) return s;
  }
  if (auto s = id_to_internal.reserve(kept); !s) return s;
  // As for batch calls, the thread count changes no result; the cap only
  // bounds what a call can take.
  auto routing = routing_.compacted(tombstones_, std::min(threads, maxBatchThreads()));
  if (!routing) return std::unexpected(routing.error());

  // Records move as they are, in their order: nothing is rotated or encoded
  // again.
  const std::span<const std::int8_t> codes = sq8_.codes();
  const std::span<const float> scales = sq8_.scales();
  for (std::size_t i = 0; i < n; ++i) {
    if (isDeleted(i)) continue;
    id_to_internal.insertReserved(payloads_.id(i), payloads.size());
    payloads.appendReserved(payloads_.id(i), payloads_.record(i));
    if (centre_terms_kept) centre_terms.push_back(centre_terms_[i]);
    if (l2) norms.push_back(norms_[i]);
    if (store == RerankStore::fp32) {
      const float* from = originals_.data() + width * i;
      originals.insert(originals.end(), from, from + width);
    } else if (store == RerankStore::sq8) {
      const std::int8_t* from = codes.data() + width * i;
      sq8_codes.insert(sq8_codes.end(), from, from + width);
      sq8_scales.push_back(scales[i]);
    }
  }

  payloads_ = std::move(payloads);
  routing_ = std::move(*routing);
  originals_ = std::move(originals);
  sq8_ = Sq8Store(std::move(sq8_codes), std::move(sq8_scales), width);
  if (centre_terms_kept) centre_terms_ = std::move(centre_terms);
  if (l2) norms_ = std::move(norms);
  id_to_internal_ = std::move(id_to_internal);
  tombstones_.release();
  live_count_ = kept;
  // The internal ids have changed: set filters made before now name other
  // vectors, or none.
  ++generation_;
  return ok();
}

}  // namespace korvane
