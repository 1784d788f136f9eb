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
#include <span>
#include <vector>

#include "util/assert.h"
#include "util/constants.h"
#include "util/error.h"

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
  Sq8Store() noexcept = default;
  // An empty store of records of `width` components.
  explicit Sq8Store(std::size_t width) noexcept : width_(width) {}
  // Takes records as stored; holdsExactly says whether they are whole.
  Sq8Store(std::vector<std::int8_t> codes, std::vector<float> scales,
           std::size_t width = c_dim) noexcept
      : codes_(std::move(codes)), scales_(std::move(scales)), width_(width) {}

  // Whether the store holds exactly `records` records and nothing else.
  bool holdsExactly(std::size_t records) const noexcept {
    return scales_.size() == records && codes_.size() == width_ * records;
  }

  // Makes sure one more record can be appended without allocating.
  // OutOfMemory leaves the store unchanged.
  [[nodiscard]] Status reserveOne() noexcept { return reserveMore(1); }
  // The same for `records` more records.
  [[nodiscard]] Status reserveMore(std::size_t records) noexcept;
  // Appends the record of `rotated`. Precondition: reserveOne succeeded
  // since the last append.
  void appendReserved(const float* rotated) noexcept;

  // dotSq8(q, codes of `record`) * scale of `record`. Precondition: the
  // store holds that record.
  float score(std::size_t record, const float* q) const noexcept {
    KORVANE_ASSERT(record < scales_.size());
    return dotSq8(q, codes_.data() + width_ * record, width_) * scales_[record];
  }

  std::size_t memoryBytes() const noexcept {
    return codes_.capacity() + scales_.capacity() * sizeof(float);
  }

  std::span<const std::int8_t> codes() const noexcept { return codes_; }
  std::span<const float> scales() const noexcept { return scales_; }
  std::size_t width() const noexcept { return width_; }

 private:
  std::vector<std::int8_t> codes_;
  std::vector<float> scales_;
  std::size_t width_ = c_dim;
};

}  // namespace korvane
