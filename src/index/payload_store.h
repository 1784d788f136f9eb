// payload_store: the payload records of an index and the user id of each,
// in internal-id order.
//
// Record k is payloadRecordBytes(width) bytes; ids[k] is the user id the
// vector was added under. Both live in SlotArrays, whose segments never
// move, so a record a reader holds stays where it is while the store grows.
// Within a segment records are kept back to back with no padding: a record
// is read with unaligned loads, and every byte of padding would be paid once
// per vector.
//
// Thread safety: one writer appends while any number of readers read the
// records below a count published to them (the index publishes it once a
// vector is whole). Assignment needs exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codes/turboquant.h"
#include "util/assert.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/slot_array.h"

namespace korvane {

class PayloadStore {
 public:
  PayloadStore() noexcept : PayloadStore(c_dim) {}
  // An empty store of records of `width` components.
  explicit PayloadStore(std::size_t width) noexcept
      : records_(payloadRecordBytes(width)),
        width_(width),
        record_bytes_(payloadRecordBytes(width)) {}
  PayloadStore(PayloadStore&&) noexcept = default;
  PayloadStore& operator=(PayloadStore&&) noexcept = default;

  // Records appended (the writer's count; readers use the count the index
  // published to them).
  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t width() const noexcept { return width_; }
  std::size_t recordBytes() const noexcept { return record_bytes_; }
  // Whether the records and the ids agree on the count.
  bool consistent() const noexcept { return records_.size() == ids_.size(); }

  std::uint64_t id(std::size_t k) const noexcept {
    KORVANE_ASSERT(k < ids_.size());
    return *ids_.at(k);
  }
  const std::uint8_t* record(std::size_t k) const noexcept {
    KORVANE_ASSERT(k < records_.size());
    return records_.at(k);
  }
  PayloadScalars scalars(std::size_t k) const noexcept { return payloadScalars(record(k), width_); }

  // Makes sure `extra` more records can be appended without allocating.
  // OutOfMemory leaves the contents unchanged.
  [[nodiscard]] Status reserveMore(std::size_t extra) noexcept {
    if (auto s = ids_.reserveMore(extra); !s) return s;
    return records_.reserveMore(extra);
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
    ids_.append(&id);
    records_.append(record);
  }
  // Forgets the records from `n` on (the writer's undo of appends no reader
  // was told of).
  void truncate(std::size_t n) noexcept {
    ids_.truncate(n);
    records_.truncate(n);
  }

  std::size_t memoryBytes() const noexcept { return ids_.memoryBytes() + records_.memoryBytes(); }

 private:
  SlotArray<std::uint64_t> ids_;
  SlotArray<std::uint8_t> records_;
  std::size_t width_ = c_dim;
  std::size_t record_bytes_ = payloadRecordBytes(c_dim);
};

}  // namespace korvane
