/*
 * Scales vectors to unit length, summing the squares in f64 through squaredNorm and dividing each
 * component by the f64 root before a single rounding to f32.
 */
#include "codes/normalise.h"

#include <cmath>

namespace korvane {

double squaredNorm(const float* x, std::size_t n) noexcept {
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) sum += static_cast<double>(x[j]) * static_cast<double>(x[j]);
  return sum;
}

bool normalise(const float* x, float* out, std::size_t n) noexcept {
  const double sum = squaredNorm(x, n);
  if (sum == 0.0) return false;
  const double norm = std::sqrt(sum);
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = static_cast<float>(static_cast<double>(x[j]) / norm);
  }
  return true;
}

}  // namespace korvane
