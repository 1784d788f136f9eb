// payload_store: the payload records of an index and the user id of each,
// in internal-id order.
//
// Record k is payloadRecordBytes(width) bytes at width-dependent stride in
// one flat array (codes/turboquant.h describes a record); ids[k] is the
// user id the vector was added under. Records are kept back to back with no
// padding: a record is read with unaligned loads, and every byte of padding
// would be paid once per vector.
//
// Thread safety: const operations may run on any number of threads at once;
// appending needs exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codes/turboquant.h"
#include "util/alloc.h"
#include "util/assert.h"
#include "util/constants.h"
#include "util/error.h"

namespace korvane {

class PayloadStore {
 public:
  PayloadStore() noexcept = default;
  // An empty store of records of `width` components.
  explicit PayloadStore(std::size_t width) noexcept
      : width_(width), record_bytes_(payloadRecordBytes(width)) {}
  // Takes ids and records as they are; holdsExactly tells whether they
  // agree.
  PayloadStore(std::size_t width, std::vector<std::uint64_t> ids,
               std::vector<std::uint8_t> records) noexcept
      : ids_(std::move(ids)),
        records_(std::move(records)),
        width_(width),
        record_bytes_(payloadRecordBytes(width)) {}

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  std::size_t width() const noexcept { return width_; }
  std::size_t recordBytes() const noexcept { return record_bytes_; }
  // Whether the records and the ids agree on the count.
  bool consistent() const noexcept { return records_.size() == record_bytes_ * ids_.size(); }

  std::uint64_t id(std::size_t k) const noexcept {
    KORVANE_ASSERT(k < ids_.size());
    return ids_[k];
  }
  const std::uint8_t* record(std::size_t k) const noexcept {
    KORVANE_ASSERT(k < ids_.size());
    return records_.data() + record_bytes_ * k;
  }
  PayloadScalars scalars(std::size_t k) const noexcept { return payloadScalars(record(k), width_); }
  std::span<const std::uint64_t> ids() const noexcept { return ids_; }
  std::span<const std::uint8_t> records() const noexcept { return records_; }

  // Makes sure `extra` more records can be appended without allocating.
  // OutOfMemory leaves the store unchanged.
  [[nodiscard]] Status reserveMore(std::size_t extra) noexcept {
    if (auto s = tryReserveMore(ids_, extra); !s) return s;
    if (extra > SIZE_MAX / record_bytes_) return std::unexpected(Error::OutOfMemory);
    return tryReserveMore(records_, record_bytes_ * extra);
  }
  // reserveMore(1) and appendReserved: OutOfMemory leaves the store as it
  // was.
  [[nodiscard]] Status append(std::uint64_t id, const std::uint8_t* record) noexcept {
    if (auto s = reserveMore(1); !s) return s;
    appendReserved(id, record);
    return ok();
  }
  // Appends a record (recordBytes() bytes) under `id`. Precondition:
  // reserveMore made room for it.
  void appendReserved(std::uint64_t id, const std::uint8_t* record) noexcept {
    KORVANE_ASSERT(ids_.size() < ids_.capacity() &&
                   records_.size() + record_bytes_ <= records_.capacity());
    ids_.push_back(id);
    records_.insert(records_.end(), record, record + record_bytes_);
  }

  std::size_t memoryBytes() const noexcept {
    return ids_.capacity() * sizeof(std::uint64_t) + records_.capacity();
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint8_t> records_;
  std::size_t width_ = c_dim;
  std::size_t record_bytes_ = payloadRecordBytes(c_dim);
};

}  // namespace korvane
