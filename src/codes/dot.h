// dot: the one inner product of the system, in a fixed evaluation order,
// with its scalar twin and the lane-sum helpers the other kernels that must
// follow the same order (the rotation's multi-row kernels, the 8-bit rerank
// score) share.
//
// Thread safety: pure functions.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace korvane {

// Inner product in the system's fixed order: eight f32 lanes, lane L gets a
// fused multiply-add of a[i + L] * b[i + L] for i = 0, 8, 16, ...; lanes are
// summed 0 + 1, + 2, ..., + 7 in that order; a tail (n not a multiple of 8)
// is added by fused multiply-adds in index order.
[[nodiscard]] float dot(const float* a, const float* b, std::size_t n) noexcept;

// The same definition one lane at a time with std::fma; the reference the
// vector kernels are tested against.
[[nodiscard]] float dotScalar(const float* a, const float* b, std::size_t n) noexcept;

// Sum of eight lanes strictly in lane order: ((l0 + l1) + l2) + ... + l7.
inline float sumLanes(const float (&lane)[8]) noexcept {
  return ((((((lane[0] + lane[1]) + lane[2]) + lane[3]) + lane[4]) + lane[5]) + lane[6]) +
         lane[7];
}

inline float sumLanes(__m256 acc) noexcept {
  alignas(32) float lane[8];
  _mm256_store_ps(lane, acc);
  return sumLanes(lane);
}

// The components past the last whole group of eight, by fused multiply-adds
// in index order.
inline float dotTail(float total, const float* a, const float* b, std::size_t n) noexcept {
  const std::size_t whole = n / 8 * 8;
  for (std::size_t k = 0; k < n % 8; ++k) total = std::fma(a[whole + k], b[whole + k], total);
  return total;
}

}  // namespace korvane
