// image_writer: writes the image of an index (layout in image_format.h),
// with its checksum trailer, to a Writer.
//
// Thread safety: writing only reads the index (searches may run beside it;
// insertions, deletions and destruction may not).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "format/coding.h"
#include "format/image_format.h"
#include "index/index.h"
#include "util/error.h"

namespace korvane {

// The layout an index is written in: the classic one for the dense
// rotation (files stay byte-identical to those of earlier versions), the
// tagged one otherwise.
[[nodiscard]] ImageLayout layoutFor(const Index& index) noexcept;

// Exact size of the image serialize(index, labels) produces (in `layout`,
// layoutFor(index) unless given). Precondition: labels.size() ==
// index.payloadCount().
[[nodiscard]] std::uint64_t imageSize(const Index& index, std::span<const Label> labels) noexcept;
[[nodiscard]] std::uint64_t imageSize(const Index& index, std::span<const Label> labels,
                                      ImageLayout layout) noexcept;

// Writes the image of `index` with `labels` (one per payload, in internal-id
// order) and its trailer to `writer`, then flushes it. Precondition: nothing
// was written to `writer` before. Unexpected when labels do not match
// the index (wrong count, a label above 65,535 bytes); else OutOfMemory or
// the sink's error.
[[nodiscard]] Status writeImage(const Index& index, std::span<const Label> labels,
                                Writer& writer) noexcept;
// The same in `layout`: any index may be written in the tagged layout;
// Unexpected for the classic layout and a rotation other than dense.
[[nodiscard]] Status writeImage(const Index& index, std::span<const Label> labels, Writer& writer,
                                ImageLayout layout) noexcept;

// The whole image in one buffer sized exactly to it. OutOfMemory (or
// Unexpected, as writeImage); the index is never modified.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> serialize(
    const Index& index, std::span<const Label> labels) noexcept;
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> serialize(
    const Index& index, std::span<const Label> labels, ImageLayout layout) noexcept;

}  // namespace korvane
