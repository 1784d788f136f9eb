// rotation: the seeded random orthogonal transform every vector and query
// is multiplied by. RandomRotation is the dense kind, a drawn orthonormal
// matrix; StructuredRotation (structured_rotation.h) the structured kind,
// signs and fast Walsh–Hadamard transforms; Rotation holds the one an index
// uses and dispatches to it.
//
// Thread safety: a rotation is never written after it is made; apply and
// applyBatch may run on any number of threads at once.
//
// Layout: `rows` holds width rows of width floats (width a multiple of 64,
// c_dim unless asked), row-major (row i at width * i), 64-byte aligned.
// Invariant: rows are orthonormal up to single-precision arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "codes/dot.h"
#include "codes/structured_rotation.h"
#include "util/buffer.h"
#include "util/constants.h"
#include "util/error.h"
#include "util/isa.h"
#include "util/random.h"

namespace korvane {

// Fills one row of n entries, consuming only `rng`.
using RowFill = void (*)(Xoshiro256pp& rng, float* row, std::size_t n);

// The matrix rows' draw: n standard normal variates in column order.
void fillStandardNormal(Xoshiro256pp& rng, float* row, std::size_t n) noexcept;

// Fills the n × n row-major matrix `m` (n a multiple of 8) row by row from
// `fill`, each row reduced by modified Gram–Schmidt against the earlier rows
// (p = dot(row, earlier) from the partly reduced row; row[v] − p·earlier[v]
// with the product rounded before the subtraction), then divided entry by
// entry by its f32 norm; a row whose norm is not above 1e-6 is drawn again
// from the same stream. `blocked` selects the fast, cache-blocked schedule;
// both schedules give bit-identical matrices.
void drawOrthonormal(float* m, std::size_t n, Xoshiro256pp& rng, RowFill fill,
                     bool blocked) noexcept;

class RandomRotation {
 public:
  RandomRotation() noexcept = default;
  RandomRotation(RandomRotation&&) noexcept = default;
  RandomRotation& operator=(RandomRotation&&) noexcept = default;

  // Draws and orthonormalises the matrix for `seed` (modified Gram–Schmidt,
  // row by row, redrawing a degenerate row from the same stream).
  // OutOfMemory leaves nothing allocated.
  // A width that is not a positive multiple of 64 is Unexpected.
  [[nodiscard]] static std::expected<RandomRotation, Error> init(
      std::uint64_t seed, std::size_t width = c_dim) noexcept;

  // The same matrix computed one row at a time, straight from the
  // definition. Much slower; the reference for the blocked `init`.
  [[nodiscard]] static std::expected<RandomRotation, Error> initRowByRow(
      std::uint64_t seed, std::size_t width = c_dim) noexcept;

  // A rotation holding `rows` (width * width floats) as given, for loading.
  [[nodiscard]] static std::expected<RandomRotation, Error> fromRows(
      const float* rows, std::size_t width = c_dim) noexcept;

  // output[i] = dot(row i, input) for i = 0 ... width − 1. `input` and
  // `output` hold width floats and do not overlap.
  void apply(const float* input, float* output) const noexcept {
    applyWith(bestIsa(), input, output);
  }

  // Rotates `count` vectors, vector v read at input + in_stride * v and
  // written at output + out_stride * v (strides in floats, at least the width);
  // every output bit-identical to apply. Blocked so that a block of matrix
  // rows is reused across many vectors.
  void applyBatch(const float* input, std::size_t in_stride, std::size_t count, float* output,
                  std::size_t out_stride) const noexcept {
    applyBatchWith(bestIsa(), input, in_stride, count, output, out_stride);
  }

  // The same with the kernels of `isa`, which the CPU must support
  // (isaSupported): every form gives the same bits, and tests and
  // benchmarks compare them.
  void applyWith(Isa isa, const float* input, float* output) const noexcept;
  void applyBatchWith(Isa isa, const float* input, std::size_t in_stride, std::size_t count,
                      float* output, std::size_t out_stride) const noexcept;

  // Takes ownership of width * width row-major floats.
  static RandomRotation adopt(Buffer<float> rows, std::size_t width = c_dim) noexcept;

  std::span<const float> rows() const noexcept { return rows_.span(); }
  std::size_t width() const noexcept { return width_; }

 private:
  Buffer<float> rows_;
  std::size_t width_ = c_dim;
};

// The kinds of rotation; the values are those of the index file and of the
// C interface (KORVANE_ROTATION_*). Frozen.
enum class RotationKind : std::uint8_t { dense = 0, structured = 1 };

// The rotation of an index: one of the two kinds.
class Rotation {
 public:
  Rotation() noexcept = default;
  // (implicit: a rotation of either kind is a Rotation)
  Rotation(RandomRotation dense) noexcept : kind_(RotationKind::dense), dense_(std::move(dense)) {}
  Rotation(StructuredRotation structured) noexcept
      : kind_(RotationKind::structured), structured_(std::move(structured)) {}
  Rotation(Rotation&&) noexcept = default;
  Rotation& operator=(Rotation&&) noexcept = default;

  // A new rotation of `kind` over `width` components (a positive multiple
  // of 64, else Unexpected) drawn from `seed` (the structured kind with the
  // round count StructuredRotation::defaultRoundsFor(width)). OutOfMemory
  // leaves nothing allocated.
  [[nodiscard]] static std::expected<Rotation, Error> init(RotationKind kind, std::uint64_t seed,
                                                           std::size_t width = c_dim) noexcept;
  // An independent copy. OutOfMemory.
  [[nodiscard]] std::expected<Rotation, Error> copy() const noexcept;

  RotationKind kind() const noexcept { return kind_; }
  bool isDense() const noexcept { return kind_ == RotationKind::dense; }
  // Components the rotation takes and gives.
  std::size_t width() const noexcept { return isDense() ? dense_.width() : structured_.width(); }

  void apply(const float* input, float* output) const noexcept {
    if (isDense()) {
      dense_.apply(input, output);
    } else {
      structured_.apply(input, output);
    }
  }
  void applyBatch(const float* input, std::size_t in_stride, std::size_t count, float* output,
                  std::size_t out_stride) const noexcept {
    if (isDense()) {
      dense_.applyBatch(input, in_stride, count, output, out_stride);
    } else {
      structured_.applyBatch(input, in_stride, count, output, out_stride);
    }
  }

  // The dense matrix's rows; empty for the structured kind.
  std::span<const float> rows() const noexcept { return dense_.rows(); }
  const RandomRotation& dense() const noexcept { return dense_; }
  const StructuredRotation& structured() const noexcept { return structured_; }
  // Bytes held: the matrix, or the signs.
  std::size_t memoryBytes() const noexcept {
    return dense_.rows().size_bytes() + structured_.memoryBytes();
  }

 private:
  RotationKind kind_ = RotationKind::dense;
  RandomRotation dense_;
  StructuredRotation structured_;
};

}  // namespace korvane
