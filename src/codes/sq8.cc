/*
 * Turns rotated vectors into one int8 code per component plus one scale per vector, and scores a
 * query against those codes with an AVX2 kernel and a scalar twin that keep the same 8-lane
 * fused-multiply-add order. Sq8Store fills codes_ and scales_ in step, record by record, either by
 * encoding a vector (reserveMore, then appendReserved) or by copying records as stored
 * (fromRecords, appendStored).
 */
#include "codes/sq8.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "codes/dot.h"
#include "util/alloc.h"
#include "util/assert.h"
#include "util/nan.h"

namespace korvane {

float encodeSq8(const float* rotated, std::size_t n, std::int8_t* codes) noexcept {
  float max_abs = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float a = std::fabs(rotated[j]);
    if (a > max_abs) max_abs = a;  // false for NaN: passed over
  }
  // The 1e-20 floor keeps an all-zero vector from dividing by zero: every code becomes 0. Example:
  // max_abs 2.54 gives scale 0.02, so a component of 1.0 becomes code 50.
  const float scale = std::max(max_abs, 1e-20f) / 127.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float q = std::round(rotated[j] / scale);
    // |q| <= 127 whenever max_abs is finite. A NaN component, or an infinite
    // scale (an infinite component), would make the conversion undefined:
    // NaN maps to 0 and the range is clamped.
    codes[j] = std::isnan(q) ? std::int8_t{0}
                             : static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
  }
  return scale;
}

float dotSq8(const float* q, const std::int8_t* codes, std::size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Every int8 is exactly representable, so the conversion is exact.
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadu_si64(codes + i)));
    acc = _mm256_fmadd_ps(c, _mm256_loadu_ps(q + i), acc);
  }
  // The lanes are summed before the tail, so the tail's fused steps come in the same order as in
  // dotSq8Scalar.
  float total = sumLanes(acc);
  for (; i < n; ++i) total = std::fma(static_cast<float>(codes[i]), q[i], total);
  return canonicalNan(total);
}

float dotSq8Scalar(const float* q, const std::int8_t* codes, std::size_t n) noexcept {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) {
      lanes[l] = std::fma(static_cast<float>(codes[i + l]), q[i + l], lanes[l]);
    }
  }
  float total = sumLanes(lanes);
  for (; i < n; ++i) total = std::fma(static_cast<float>(codes[i]), q[i], total);
  return canonicalNan(total);
}

std::expected<Sq8Store, Error> Sq8Store::fromRecords(std::span<const std::int8_t> codes,
                                                    std::span<const float> scales,
                                                    std::size_t width) noexcept {
  // Width 0 is tested first so the divisions after it never divide by zero.
  if (width == 0 || codes.size() / width != scales.size() || codes.size() % width != 0) {
    return std::unexpected(Error::InvalidArgument);
  }
  Sq8Store store(width);
  // Room for every record is reserved first, so none of the appends below can fail partway.
  if (auto s = store.reserveMore(scales.size()); !s) return std::unexpected(s.error());
  for (std::size_t r = 0; r < scales.size(); ++r) store.appendStored(codes.data() + width * r, scales[r]);
  return store;
}

Status Sq8Store::reserveMore(std::size_t records) noexcept {
  if (auto s = codes_.reserveMore(records); !s) return s;
  return scales_.reserveMore(records);
}

void Sq8Store::appendReserved(const float* rotated) noexcept {
  // The codes are encoded straight into the reserved slot. size() counts scales, so the record
  // only counts once its scale is appended.
  const float scale = encodeSq8(rotated, width_, codes_.next());
  codes_.publishNext();
  scales_.append(&scale);
}

void Sq8Store::appendStored(const std::int8_t* codes, float scale) noexcept {
  codes_.append(codes);
  scales_.append(&scale);
}

}  // namespace korvane
