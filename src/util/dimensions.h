// dimensions: the number of components an index takes per vector, and the
// padded width every code of the index is laid out over.
//
// A vector of `dim` components is extended with zeros to `width`, the next
// multiple of 64, before it is rotated: the rotation, the routing code (one
// sign bit per rotated component, so whole 64-bit words), the payload
// (blocks of 64 components in its scoring kernel), the rerank records and
// the centre all work on `width` components. The zeros go in before the
// rotation, so inner products and norms are those of the vector itself.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <expected>

#include "util/constants.h"
#include "util/error.h"

namespace korvane {

// The largest dimension an index accepts. A dense rotation holds width²
// floats (1 GiB at 16,384) and its creation costs about width³
// multiply-adds; beyond this the dense kind is impractical on any machine
// this library targets, and no common embedding model is wider.
inline constexpr std::size_t c_max_dim = 16384;

struct Dimensions {
  std::size_t dim = c_dim;    // components the caller supplies per vector
  std::size_t width = c_dim;  // dim rounded up to a multiple of 64

  // The dimensions of `dim` components: DimensionMismatch for 0 or more
  // than c_max_dim.
  [[nodiscard]] static std::expected<Dimensions, Error> of(std::size_t dim) noexcept {
    if (dim == 0 || dim > c_max_dim) return std::unexpected(Error::DimensionMismatch);
    return Dimensions{dim, paddedWidth(dim)};
  }
  // The default: 3072 components, no padding.
  static constexpr Dimensions standard() noexcept { return Dimensions{}; }

  static constexpr std::size_t paddedWidth(std::size_t dim) noexcept {
    return (dim + 63) / 64 * 64;
  }
  // 64-bit words of a routing code.
  constexpr std::size_t codeWords() const noexcept { return width / 64; }
  // Groups of eight components of a payload.
  constexpr std::size_t chunks() const noexcept { return width / 8; }
  constexpr bool isPadded() const noexcept { return width != dim; }

  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

static_assert(Dimensions::paddedWidth(c_dim) == c_dim);

}  // namespace korvane
