#include "codes/structured_rotation.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "util/random.h"

namespace korvane {

namespace {

// 1/√p rounded once to f32 for a power of two p = 2^k: 2^(−k/2) exactly
// for even k, otherwise √2 (rounded to f32) times 2^(−(k+1)/2), which is
// the rounding of the exact value since scaling by a power of two is exact.
float windowScale(std::size_t p) noexcept {
  const int k = std::countr_zero(p);
  constexpr float c_sqrt2 = static_cast<float>(0x1.6a09e667f3bcdp0);
  return k % 2 == 0 ? std::ldexp(1.0f, -k / 2) : std::ldexp(c_sqrt2, -(k + 1) / 2);
}

// The shape of one rotation's rounds: window length, its scale, and where
// the odd rounds' window starts.
struct Windows {
  std::size_t window;
  std::size_t second;
  float scale;

  explicit Windows(std::size_t width) noexcept
      : window(StructuredRotation::windowFor(width)),
        second(width - window),
        scale(windowScale(window)) {}
  std::size_t start(std::size_t round) const noexcept { return round % 2 == 0 ? 0 : second; }
  std::size_t words() const noexcept { return window / 64; }
};

// ---------------------------------------------------------------------------
// The scalar twin: the definition, stage by stage, pair by pair.

void roundScalar(float* w, const std::uint64_t* signs, std::size_t window,
                 float scale) noexcept {
  for (std::size_t i = 0; i < window; ++i) {
    const bool negative = (signs[i / 64] >> (i % 64)) & 1;
    w[i] = w[i] * (negative ? -scale : scale);
  }
  for (std::size_t h = 1; h < window; h *= 2) {
    for (std::size_t i = 0; i < window; i += 2 * h) {
      for (std::size_t j = i; j < i + h; ++j) {
        const float a = w[j];
        const float b = w[j + h];
        w[j] = a + b;
        w[j + h] = a - b;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// AVX2. The first pass scales eight components by their signs and runs
// stages 1, 2 and 4 inside the register; then each pass runs two stages
// (h and 2h) over four rows of eight, h = 8, 32, 128, ... while 4h fits the
// window (h = 8 ... 512 for a window of 2048), and a window that leaves one
// stage over runs it alone. Every sum and
// difference is the one of the definition, with the same operands in the
// same roles (a − b, never −(b − a), which differs for a = b in the sign of
// the zero).

// ±c for eight components whose sign bits are the low byte of `bits`.
inline __m256 signedScale(std::uint32_t bits, __m256 scale) noexcept {
  const __m256i shifted = _mm256_sllv_epi32(_mm256_set1_epi32(static_cast<int>(bits)),
                                            _mm256_setr_epi32(31, 30, 29, 28, 27, 26, 25, 24));
  const __m256i sign = _mm256_and_si256(shifted, _mm256_set1_epi32(INT32_MIN));
  return _mm256_xor_ps(scale, _mm256_castsi256_ps(sign));
}

// One in-register stage: lanes j with j mod 2h < h get v[j] + v[j + h],
// the others v[j − h] − v[j]. `partner` holds v[j ^ h] in lane j.
template <int Mask>
inline __m256 stageInRegister(__m256 v, __m256 partner) noexcept {
  return _mm256_blend_ps(_mm256_add_ps(v, partner), _mm256_sub_ps(partner, v), Mask);
}

inline __m256 firstStages(__m256 v) noexcept {
  v = stageInRegister<0xAA>(v, _mm256_permute_ps(v, 0xB1));
  v = stageInRegister<0xCC>(v, _mm256_permute_ps(v, 0x4E));
  return stageInRegister<0xF0>(v, _mm256_permute2f128_ps(v, v, 0x01));
}

// Stages h and 2h on the rows w[j], w[j + h], w[j + 2h], w[j + 3h]:
// stage h pairs rows 0 with 1 and 2 with 3, stage 2h then pairs 0 with 2
// and 1 with 3.
void radix4Avx2(float* w, std::size_t h, std::size_t window) noexcept {
  for (std::size_t base = 0; base < window; base += 4 * h) {
    for (std::size_t j = base; j < base + h; j += 8) {
      const __m256 x0 = _mm256_loadu_ps(w + j), x1 = _mm256_loadu_ps(w + j + h);
      const __m256 x2 = _mm256_loadu_ps(w + j + 2 * h), x3 = _mm256_loadu_ps(w + j + 3 * h);
      const __m256 y0 = _mm256_add_ps(x0, x1), y1 = _mm256_sub_ps(x0, x1);
      const __m256 y2 = _mm256_add_ps(x2, x3), y3 = _mm256_sub_ps(x2, x3);
      _mm256_storeu_ps(w + j, _mm256_add_ps(y0, y2));
      _mm256_storeu_ps(w + j + h, _mm256_add_ps(y1, y3));
      _mm256_storeu_ps(w + j + 2 * h, _mm256_sub_ps(y0, y2));
      _mm256_storeu_ps(w + j + 3 * h, _mm256_sub_ps(y1, y3));
    }
  }
}

// The last stage h = window / 2 alone.
void lastStageAvx2(float* w, std::size_t h) noexcept {
  for (std::size_t j = 0; j < h; j += 8) {
    const __m256 a = _mm256_loadu_ps(w + j), b = _mm256_loadu_ps(w + j + h);
    _mm256_storeu_ps(w + j, _mm256_add_ps(a, b));
    _mm256_storeu_ps(w + j + h, _mm256_sub_ps(a, b));
  }
}

// One round on the window `w`, reading its input from `in` (which may be
// w itself).
void roundAvx2(const float* in, float* w, const std::uint64_t* signs, std::size_t window,
               float scale) noexcept {
  const __m256 scale_ps = _mm256_set1_ps(scale);
  for (std::size_t i = 0; i < window; i += 8) {
    const auto bits = static_cast<std::uint32_t>(signs[i / 64] >> (i % 64)) & 0xFF;
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in + i), signedScale(bits, scale_ps));
    _mm256_storeu_ps(w + i, firstStages(v));
  }
  std::size_t h = 8;
  for (; 4 * h <= window; h *= 4) radix4Avx2(w, h, window);
  if (h < window) lastStageAvx2(w, h);
}

// ---------------------------------------------------------------------------
// AVX-512: stages 1 to 8 inside the register, then two stages per pass for
// h = 16, 64, 256, ... while 4h fits the window, and the stage left over
// alone (h = 16, 64, 256 and stage 1024 alone for a window of 2048).

#define KORVANE_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))

template <__mmask16 Mask>
KORVANE_AVX512 inline __m512 stageInRegister512(__m512 v, __m512 partner) noexcept {
  return _mm512_mask_blend_ps(Mask, _mm512_add_ps(v, partner), _mm512_sub_ps(partner, v));
}

// (the zero-masking forms of the permutes: GCC 12 warns about the plain
// ones' unset source)
KORVANE_AVX512 inline __m512 firstStages512(__m512 v) noexcept {
  v = stageInRegister512<0xAAAA>(v, _mm512_maskz_permute_ps(0xFFFF, v, 0xB1));
  v = stageInRegister512<0xCCCC>(v, _mm512_maskz_permute_ps(0xFFFF, v, 0x4E));
  v = stageInRegister512<0xF0F0>(
      v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  return stageInRegister512<0xFF00>(
      v, _mm512_maskz_shuffle_f32x4(0xFFFF, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
}

KORVANE_AVX512 void radix4Avx512(float* w, std::size_t h, std::size_t window) noexcept {
  for (std::size_t base = 0; base < window; base += 4 * h) {
    for (std::size_t j = base; j < base + h; j += 16) {
      const __m512 x0 = _mm512_loadu_ps(w + j), x1 = _mm512_loadu_ps(w + j + h);
      const __m512 x2 = _mm512_loadu_ps(w + j + 2 * h), x3 = _mm512_loadu_ps(w + j + 3 * h);
      const __m512 y0 = _mm512_add_ps(x0, x1), y1 = _mm512_sub_ps(x0, x1);
      const __m512 y2 = _mm512_add_ps(x2, x3), y3 = _mm512_sub_ps(x2, x3);
      _mm512_storeu_ps(w + j, _mm512_add_ps(y0, y2));
      _mm512_storeu_ps(w + j + h, _mm512_add_ps(y1, y3));
      _mm512_storeu_ps(w + j + 2 * h, _mm512_sub_ps(y0, y2));
      _mm512_storeu_ps(w + j + 3 * h, _mm512_sub_ps(y1, y3));
    }
  }
}

KORVANE_AVX512 void roundAvx512(const float* in, float* w, const std::uint64_t* signs,
                                std::size_t window, float scale) noexcept {
  const __m512 plus = _mm512_set1_ps(scale);
  const __m512 minus = _mm512_set1_ps(-scale);
  for (std::size_t i = 0; i < window; i += 16) {
    const auto bits = static_cast<__mmask16>(signs[i / 64] >> (i % 64));
    const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(in + i), _mm512_mask_blend_ps(bits, plus, minus));
    _mm512_storeu_ps(w + i, firstStages512(v));
  }
  std::size_t h = 16;
  for (; 4 * h <= window; h *= 4) radix4Avx512(w, h, window);
  if (h >= window) return;
  for (std::size_t j = 0; j < h; j += 16) {
    const __m512 a = _mm512_loadu_ps(w + j), b = _mm512_loadu_ps(w + j + h);
    _mm512_storeu_ps(w + j, _mm512_add_ps(a, b));
    _mm512_storeu_ps(w + j + h, _mm512_sub_ps(a, b));
  }
}

using RoundKernel = void (*)(const float*, float*, const std::uint64_t*, std::size_t,
                             float) noexcept;

// Copies the components the first round leaves alone and runs the rounds,
// the first reading straight from `input`.
void applyRounds(RoundKernel round, const std::uint64_t* signs, std::size_t rounds,
                 std::size_t width, const float* input, float* output) noexcept {
  const Windows win(width);
  std::memcpy(output + win.window, input + win.window, (width - win.window) * sizeof(float));
  round(input, output, signs, win.window, win.scale);
  for (std::size_t r = 1; r < rounds; ++r) {
    float* w = output + win.start(r);
    round(w, w, signs + win.words() * r, win.window, win.scale);
  }
}

bool isValidWidth(std::size_t width) noexcept { return width > 0 && width % 64 == 0; }

}  // namespace

std::expected<StructuredRotation, Error> StructuredRotation::init(std::uint64_t seed,
                                                                  std::size_t rounds,
                                                                  std::size_t width) noexcept {
  if (rounds == 0 || rounds > c_max_rounds || !isValidWidth(width)) {
    return std::unexpected(Error::Unexpected);
  }
  auto words = Buffer<std::uint64_t>::make(rounds * wordsPerRound(width));
  if (!words) return std::unexpected(words.error());
  Xoshiro256pp rng = Xoshiro256pp::fromSeed(seed);
  for (std::uint64_t& w : words->span()) w = rng.next();
  StructuredRotation r;
  r.signs_ = std::move(*words);
  r.width_ = width;
  return r;
}

std::expected<StructuredRotation, Error> StructuredRotation::fromSigns(
    std::span<const std::uint64_t> words, std::size_t width) noexcept {
  if (!isValidWidth(width)) return std::unexpected(Error::Unexpected);
  const std::size_t per_round = wordsPerRound(width);
  if (words.empty() || words.size() % per_round != 0 || words.size() / per_round > c_max_rounds) {
    return std::unexpected(Error::Unexpected);
  }
  auto copy = Buffer<std::uint64_t>::make(words.size());
  if (!copy) return std::unexpected(copy.error());
  std::memcpy(copy->data(), words.data(), words.size_bytes());
  StructuredRotation r;
  r.signs_ = std::move(*copy);
  r.width_ = width;
  return r;
}

void StructuredRotation::applyScalar(const float* input, float* output) const noexcept {
  const Windows win(width_);
  std::memcpy(output, input, width_ * sizeof(float));
  for (std::size_t r = 0; r < rounds(); ++r) {
    roundScalar(output + win.start(r), signs_.data() + win.words() * r, win.window, win.scale);
  }
}

void StructuredRotation::applyWith(Isa isa, const float* input, float* output) const noexcept {
  applyRounds(isa == Isa::avx512 ? roundAvx512 : roundAvx2, signs_.data(), rounds(), width_,
              input, output);
}

void StructuredRotation::applyBatchWith(Isa isa, const float* input, std::size_t in_stride,
                                        std::size_t count, float* output,
                                        std::size_t out_stride) const noexcept {
  // A vector's whole transform works inside the first-level cache; there
  // is no matrix to share between vectors, so a batch is a loop.
  for (std::size_t v = 0; v < count; ++v) {
    applyWith(isa, input + in_stride * v, output + out_stride * v);
  }
}

}  // namespace korvane
