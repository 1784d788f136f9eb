#include "codes/normalise.h"

#include <cmath>

namespace korvane {

double squaredNorm(const float* x) noexcept {
  double sum = 0.0;
  for (std::size_t j = 0; j < c_dim; ++j) sum += static_cast<double>(x[j]) * static_cast<double>(x[j]);
  return sum;
}

bool normalise(const float* x, float* out) noexcept {
  const double sum = squaredNorm(x);
  if (sum == 0.0) return false;
  const double norm = std::sqrt(sum);
  for (std::size_t j = 0; j < c_dim; ++j) {
    out[j] = static_cast<float>(static_cast<double>(x[j]) / norm);
  }
  return true;
}

}  // namespace korvane
