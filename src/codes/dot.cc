/*
 * Computes the system's inner product twice, as an AVX2 kernel and as a plain-array reference;
 * both finish through the header's sumLanes and dotTail, so they agree bit for bit.
 */
#include "codes/dot.h"

namespace korvane {

float dot(const float* a, const float* b, std::size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  return dotTail(sumLanes(acc), a, b, n);
}

float dotScalar(const float* a, const float* b, std::size_t n) noexcept {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) lane[l] = std::fma(a[i + l], b[i + l], lane[l]);
  }
  return dotTail(sumLanes(lane), a, b, n);
}

}  // namespace korvane
