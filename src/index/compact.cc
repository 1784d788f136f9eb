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
  auto removed = tombstones_.bits(payloads_.size());
  // Without the memory for the marks' copy the graph's share is left out.
  r.bytes = r.count * per_record + (removed ? routing_.recordBytes(*removed) : 0);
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
  SlotArray<float> originals(width);
  Sq8Store sq8(width);
  SlotArray<float> centre_terms;
  SlotArray<float> norms;
  IdMap id_to_internal;
  Tombstones tombstones;
  if (auto s = payloads.reserveMore(kept); !s) return s;
  if (centre_terms_kept) {
    if (auto s = centre_terms.reserve(kept); !s) return s;
  }
  if (l2) {
    if (auto s = norms.reserve(kept); !s) return s;
  }
  if (store == RerankStore::fp32) {
    if (auto s = originals.reserve(kept); !s) return s;
  }
  if (store == RerankStore::sq8) {
    if (auto s = sq8.reserveMore(kept); !s) return s;
  }
  if (auto s = id_to_internal.reserve(kept); !s) return s;
  if (auto s = tombstones.reserve(kept); !s) return s;
  auto removed_bits = tombstones_.bits(n);
  if (!removed_bits) return std::unexpected(removed_bits.error());
  // As for batch calls, the thread count changes no result; the cap only
  // bounds what a call can take.
  auto routing = routing_.compacted(*removed_bits, std::min(threads, maxBatchThreads()));
  if (!routing) return std::unexpected(routing.error());

  // Records move as they are, in their order: nothing is rotated or encoded
  // again.
  for (std::size_t i = 0; i < n; ++i) {
    if (isDeleted(i)) continue;
    id_to_internal.insertReserved(payloads_.id(i), payloads.size());
    payloads.appendReserved(payloads_.id(i), payloads_.record(i));
    if (centre_terms_kept) centre_terms.append(centre_terms_.at(i));
    if (l2) norms.append(norms_.at(i));
    if (store == RerankStore::fp32) {
      originals.append(originals_.at(i));
    } else if (store == RerankStore::sq8) {
      sq8.appendStored(sq8_.codes(i), sq8_.scale(i));
    }
  }

  payloads_ = std::move(payloads);
  routing_ = std::move(*routing);
  originals_ = std::move(originals);
  sq8_ = std::move(sq8);
  if (centre_terms_kept) centre_terms_ = std::move(centre_terms);
  if (l2) norms_ = std::move(norms);
  id_to_internal_ = std::move(id_to_internal);
  tombstones_ = std::move(tombstones);
  live_count_.store(kept);
  committed_.store(kept);
  // Batch contexts sized for the larger index go with it.
  context_pool_ = std::vector<SearchContext>();
  // The internal ids have changed: set filters made before now name other
  // vectors, or none.
  ++generation_;
  return ok();
}

}  // namespace korvane
