// normalise: the scaling of a vector to unit length that a cosine index
// applies to every vector and query before anything else, so that inner
// products of what it stores are cosine similarities of what it was given.
//
// Floating point: the squares are summed in f64, component 0 first; each
// component is divided by the square root of that sum in f64 and rounded
// once to f32. A vector whose sum is 0 has no direction and is not scaled.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>

#include "util/constants.h"

namespace korvane {

// Σ x_j², j = 0 ... n − 1, in f64 in component order.
[[nodiscard]] double squaredNorm(const float* x, std::size_t n = c_dim) noexcept;

// out[j] = x[j] / ‖x‖ for j = 0 ... n − 1; `out` may be `x`. Returns
// false, and writes nothing, for a vector whose squared norm is 0. A vector
// with a NaN or infinite component is scaled all the same (giving NaNs).
bool normalise(const float* x, float* out, std::size_t n = c_dim) noexcept;

}  // namespace korvane
