#include "codes/centre.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/nan.h"

namespace korvane {

bool allFinite(std::span<const float> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

std::size_t meanOfFinite(const float* vectors, std::size_t n, float* out) noexcept {
  std::array<double, c_dim> sum{};
  std::size_t taken = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = vectors + c_dim * i;
    // One damaged vector would make the whole centre NaN or infinite, and
    // with it every code of the index: it is left out of the mean.
    if (!allFinite({v, c_dim})) continue;
    for (std::size_t j = 0; j < c_dim; ++j) sum[j] += static_cast<double>(v[j]);
    ++taken;
  }
  if (taken == 0) return 0;
  const double count = static_cast<double>(taken);
  for (std::size_t j = 0; j < c_dim; ++j) out[j] = static_cast<float>(sum[j] / count);
  return taken;
}

void subtractCentre(const float* x, const float* centre, float* out) noexcept {
  for (std::size_t j = 0; j < c_dim; ++j) out[j] = x[j] - centre[j];
}

float centreTerm(const float* centre, const float* centred) noexcept {
  double sum = 0.0;
  for (std::size_t j = 0; j < c_dim; ++j) {
    sum += static_cast<double>(centre[j]) * static_cast<double>(centred[j]);
  }
  return canonicalNan(static_cast<float>(sum));
}

}  // namespace korvane
