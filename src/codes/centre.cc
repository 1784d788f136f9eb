#include "codes/centre.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/nan.h"

namespace korvane {

bool allFinite(std::span<const float> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

std::size_t meanOfFinite(const float* vectors, std::size_t n, float* out,
                         std::size_t dim) noexcept {
  // The sums in blocks of columns: one pass over the vectors per block
  // keeps the accumulators on the stack whatever the dimension.
  constexpr std::size_t c_block = 1024;
  std::array<double, c_block> sum;
  std::size_t taken = 0;
  for (std::size_t j0 = 0; j0 < dim; j0 += c_block) {
    const std::size_t cols = std::min(c_block, dim - j0);
    std::fill(sum.begin(), sum.end(), 0.0);
    taken = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float* v = vectors + dim * i;
      // One damaged vector would make the whole centre NaN or infinite, and
      // with it every code of the index: it is left out of the mean.
      if (!allFinite({v, dim})) continue;
      for (std::size_t j = 0; j < cols; ++j) sum[j] += static_cast<double>(v[j0 + j]);
      ++taken;
    }
    if (taken == 0) return 0;
    const double count = static_cast<double>(taken);
    for (std::size_t j = 0; j < cols; ++j) out[j0 + j] = static_cast<float>(sum[j] / count);
  }
  return taken;
}

void subtractCentre(const float* x, const float* centre, float* out, std::size_t dim) noexcept {
  for (std::size_t j = 0; j < dim; ++j) out[j] = x[j] - centre[j];
}

float centreTerm(const float* centre, const float* centred, std::size_t dim) noexcept {
  double sum = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    sum += static_cast<double>(centre[j]) * static_cast<double>(centred[j]);
  }
  return canonicalNan(static_cast<float>(sum));
}

}  // namespace korvane
