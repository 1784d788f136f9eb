// structured_rotation: a seeded orthogonal transform of `width` components
// (a multiple of 64) applied in O(d log d), holding only its signs.
//
// The transform is `rounds` rounds over windows of P components, P the
// largest power of two not above the width. When the width is P, every
// round works on the whole vector. Otherwise round r works on [0, P) for
// even r and on [width − P, width) for odd r, and leaves the other
// components as they are; the two windows overlap (P > width / 2), so every
// output depends on every input from three rounds on. At the default width
// 3072 the windows are [0, 2048) and [1024, 3072).
//
// Within the window a round multiplies component i by ±c (c = 1/√P in f32,
// the sign drawn from the seed) and then applies the unnormalised fast
// Walsh–Hadamard transform: stages h = 1, 2, 4, …, P/2, each replacing
// every pair (w[j], w[j + h]) with j mod 2h < h by (w[j] + w[j + h],
// w[j] − w[j + h]). Each round is (H/√P)·D, an orthogonal matrix, so the
// transform is orthogonal in exact arithmetic.
//
// Every result is fixed bit for bit: each output of a stage is one f32
// addition or subtraction of two named inputs, so the order in which a
// kernel visits the pairs of a stage cannot change it. The AVX2 and AVX-512
// kernels are tested against the scalar twin.
//
// Signs: round r, window component i is negative when bit (i mod 64) of
// word (P/64)·r + i / 64 of `signs` is set; the words are the first
// (P/64)·rounds outputs of xoshiro256++ seeded from the seed through
// SplitMix64.
//
// Thread safety: never written after it is made; apply and applyBatch may
// run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "util/buffer.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/isa.h"

namespace korvane {

class StructuredRotation {
 public:
  // At the default width: the window length, where the second window
  // starts, and the sign words of one round.
  static constexpr std::size_t c_window = 2048;
  static constexpr std::size_t c_second_window = c_dim - c_window;
  static constexpr std::size_t c_words_per_round = c_window / 64;
  // Round counts a rotation may have. New indexes use c_default_rounds,
  // the fewest that make every output depend on every input, and the fewest
  // with which every family of tests/structured_inputs_test.cc (basis sums,
  // sparse, constant, dominant-coordinate and near-duplicate vectors) keeps
  // the dense rotation's recall@10 within the spread between seeds: one
  // round loses 0.11 to 0.44 on three families, two rounds 0.01 on basis
  // sums and up to 0.24 on constant vectors for some seeds, and four to six
  // rounds gain nothing over three.
  static constexpr std::size_t c_max_rounds = 8;
  static constexpr std::size_t c_default_rounds = 3;
  // Narrow widths need a round more: with windows shorter than 512 (widths
  // below 512, where the codes are short too), three rounds lose 0.07 of
  // the dense rotation's recall@10 on constant vectors at 384 components
  // (mean of four seeds) and four rounds lose none; from 512 on, three
  // rounds keep it at every width measured (784, 1536, 3072).
  static constexpr std::size_t c_narrow_window = 512;
  static constexpr std::size_t defaultRoundsFor(std::size_t width) noexcept {
    return windowFor(width) < c_narrow_window ? c_default_rounds + 1 : c_default_rounds;
  }

  static_assert(c_dim == 3072, "the default windows are laid out for 3072 components");

  // The window length of a width: the largest power of two not above it.
  static constexpr std::size_t windowFor(std::size_t width) noexcept {
    std::size_t p = 1;
    while (p * 2 <= width) p *= 2;
    return p;
  }
  static constexpr std::size_t wordsPerRound(std::size_t width) noexcept {
    return windowFor(width) / 64;
  }

  StructuredRotation() noexcept = default;
  StructuredRotation(StructuredRotation&&) noexcept = default;
  StructuredRotation& operator=(StructuredRotation&&) noexcept = default;

  // The rotation of `width` components (a positive multiple of 64, else
  // Unexpected) for `seed` with `rounds` rounds (1 ≤ rounds ≤ c_max_rounds,
  // else Unexpected). OutOfMemory leaves nothing allocated.
  [[nodiscard]] static std::expected<StructuredRotation, Error> init(
      std::uint64_t seed, std::size_t rounds = c_default_rounds,
      std::size_t width = c_dim) noexcept;
  // A rotation of `width` components with the given sign words
  // (wordsPerRound(width) per round), for loading. Unexpected for a width
  // init refuses or a count that is not a whole number of rounds between 1
  // and c_max_rounds.
  [[nodiscard]] static std::expected<StructuredRotation, Error> fromSigns(
      std::span<const std::uint64_t> words, std::size_t width = c_dim) noexcept;

  // output = the transform of input; both hold width() floats and do not
  // overlap.
  void apply(const float* input, float* output) const noexcept {
    applyWith(bestIsa(), input, output);
  }
  // `count` vectors, vector v read at input + in_stride * v and written at
  // output + out_stride * v; each bit-identical to apply.
  void applyBatch(const float* input, std::size_t in_stride, std::size_t count, float* output,
                  std::size_t out_stride) const noexcept {
    applyBatchWith(bestIsa(), input, in_stride, count, output, out_stride);
  }
  // The same with the kernels of `isa`, which the CPU must support.
  void applyWith(Isa isa, const float* input, float* output) const noexcept;
  void applyBatchWith(Isa isa, const float* input, std::size_t in_stride, std::size_t count,
                      float* output, std::size_t out_stride) const noexcept;
  // The definition, one pair at a time: the reference of the kernels.
  void applyScalar(const float* input, float* output) const noexcept;

  std::size_t rounds() const noexcept { return signs_.size() / wordsPerRound(width_); }
  std::size_t width() const noexcept { return width_; }
  std::span<const std::uint64_t> signs() const noexcept { return signs_.span(); }
  std::size_t memoryBytes() const noexcept { return signs_.size() * sizeof(std::uint64_t); }

 private:
  Buffer<std::uint64_t> signs_;
  std::size_t width_ = c_dim;
};

static_assert(StructuredRotation::windowFor(c_dim) == StructuredRotation::c_window);
static_assert(StructuredRotation::defaultRoundsFor(c_dim) == StructuredRotation::c_default_rounds);

}  // namespace korvane
