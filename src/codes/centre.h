// centre: the point an index takes every vector and query relative to
// before rotating it, and the terms that turn inner products of centred
// vectors back into inner products of the vectors themselves.
//
// Vectors that share a common direction spend the precision of sign bits
// and 3-bit payloads on what they all have in common. With a centre μ near
// their mean, the codes describe x − μ instead, and
//
//   ⟨q, x⟩ = ⟨q − μ, x − μ⟩ + ⟨μ, x − μ⟩ + ⟨q, μ⟩
//
// holds exactly: the first term is what payloads and rerank records
// estimate, the second is one full-precision number kept per vector (its
// centre term), the third one number per query. Euclidean distances need
// no terms at all, ‖q − x‖ = ‖(q − μ) − (x − μ)‖; a cosine index normalises
// first and then centres, which makes it the inner-product case.
//
// Floating point: a subtraction per component in f32; the centre term and
// the mean are summed in f64 in component (and input) order, as every
// per-vector statistic of the system is; the query term is the system's
// 8-lane dot.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <span>

#include "util/constants.h"

namespace korvane {

// The smallest first batch an index that learns its centre learns it from:
// the mean of n vectors leaves a shared part of about 1/√n of a vector's
// own spread, so 256 of them leave a mean pair cosine near 0.004.
inline constexpr std::size_t c_centre_sample = 256;

// Whether every value is finite (no NaN, no infinity).
[[nodiscard]] bool allFinite(std::span<const float> values) noexcept;

// The mean of the vectors among `n` (dim floats each, vector i at dim * i)
// whose components are all finite, summed in f64 in input order and
// rounded to f32 into `out` (dim floats). Returns how many vectors it took;
// with 0, `out` is left as it was.
std::size_t meanOfFinite(const float* vectors, std::size_t n, float* out,
                         std::size_t dim = c_dim) noexcept;

// out[j] = x[j] − centre[j] in f32, for j = 0 ... dim − 1. `out` may be
// `x` itself.
void subtractCentre(const float* x, const float* centre, float* out,
                    std::size_t dim = c_dim) noexcept;

// ⟨centre, centred⟩: the products and their sum in f64, component 0 first,
// rounded once to f32. A NaN result is the default quiet NaN.
[[nodiscard]] float centreTerm(const float* centre, const float* centred,
                               std::size_t dim = c_dim) noexcept;

}  // namespace korvane
