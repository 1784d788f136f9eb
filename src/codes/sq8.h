// sq8: the 8-bit rerank store — one signed 8-bit code per rotated component
// and one scale per vector — its encoding and the inner product it is scored
// with.
//
// Record r of a store of width w (c_dim unless asked) occupies codes[w * r
// .. w * (r + 1)) and scales[r]; its value at component j is codes[w * r +
// j] * scales[r].
//
// Floating point: the encoding divides in f32 and rounds halves away from
// zero; dotSq8 follows the system's 8-lane order with fused multiply-adds
// and is bit-identical to its scalar twin.
//
// Thread safety: const operations may run on any number of threads at once;
// appending needs exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "util/assert.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/slot_array.h"

namespace korvane {

// The sq8 record of one rotated vector (n floats; c_dim in the short
// form): scale = max(max |v|, 1e-20) / 127 with NaN components passed over; code = v / scale rounded
// half away from zero, 0 for a NaN component, clamped to ±127 (reached only
// by an infinite component). Writes n codes and returns the scale.
float encodeSq8(const float* rotated, std::size_t n, std::int8_t* codes) noexcept;
inline float encodeSq8(const float* rotated, std::int8_t* codes) noexcept {
  return encodeSq8(rotated, c_dim, codes);
}

// Inner product of `q` with 8-bit `codes` (n each) in the system's 8-lane
// order: lane L accumulates fma(float(codes[i + L]), q[i + L], lane) for
// i = 0, 8, ...; the lanes are summed 0 + 1, + 2, ..., + 7; a tail (n not a
// multiple of 8) is added by fused multiply-adds in index order. A NaN
// result is the default quiet NaN.
[[nodiscard]] float dotSq8(const float* q, const std::int8_t* codes, std::size_t n) noexcept;

// The same definition one lane at a time with std::fma; the reference for
// dotSq8.
[[nodiscard]] float dotSq8Scalar(const float* q, const std::int8_t* codes,
                                 std::size_t n) noexcept;

class Sq8Store {
 public:
  Sq8Store() noexcept : Sq8Store(c_dim) {}
  // An empty store of records of `width` components.
  explicit Sq8Store(std::size_t width) noexcept : codes_(width), width_(width) {}
  Sq8Store(Sq8Store&&) noexcept = default;
  Sq8Store& operator=(Sq8Store&&) noexcept = default;

  // A store of the records in `codes` (width values each) and `scales`,
  // as stored; InvalidArgument when they disagree on the count,
  // OutOfMemory.
  [[nodiscard]] static std::expected<Sq8Store, Error> fromRecords(
      std::span<const std::int8_t> codes, std::span<const float> scales,
      std::size_t width) noexcept;

  // Records appended (the writer's count).
  std::size_t size() const noexcept { return scales_.size(); }

  // Makes sure `records` more records can be appended without allocating.
  // OutOfMemory leaves the contents unchanged.
  [[nodiscard]] Status reserveMore(std::size_t records) noexcept;
  [[nodiscard]] Status reserveOne() noexcept { return reserveMore(1); }
  // Appends the record of `rotated`. Precondition: room was reserved.
  void appendReserved(const float* rotated) noexcept;
  // Appends a record as stored: `width` codes and a scale.
  void appendStored(const std::int8_t* codes, float scale) noexcept;
  // Forgets the records from `n` on (the writer's undo of appends no
  // reader was told of).
  void truncate(std::size_t n) noexcept {
    codes_.truncate(n);
    scales_.truncate(n);
  }

  // dotSq8(q, codes of `record`) * scale of `record`. Precondition: the
  // store holds that record.
  float score(std::size_t record, const float* q) const noexcept {
    KORVANE_ASSERT(record < scales_.size());
    return dotSq8(q, codes(record), width_) * scale(record);
  }
  // The width() codes and the scale of `record`.
  const std::int8_t* codes(std::size_t record) const noexcept { return codes_.at(record); }
  float scale(std::size_t record) const noexcept { return *scales_.at(record); }

  std::size_t memoryBytes() const noexcept { return codes_.memoryBytes() + scales_.memoryBytes(); }
  std::size_t width() const noexcept { return width_; }

 private:
  // Segmented so that a record never moves while the store grows: readers
  // on other threads may hold one.
  SlotArray<std::int8_t> codes_;
  SlotArray<float> scales_;
  std::size_t width_ = c_dim;
};

}  // namespace korvane
