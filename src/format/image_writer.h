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

// Exact size of the image serialize(index, labels) produces. Precondition:
// labels.size() == index.payloadCount().
[[nodiscard]] std::uint64_t imageSize(const Index& index, std::span<const Label> labels) noexcept;

// Writes the image of `index` with `labels` (one per payload, in internal-id
// order) and its trailer to `writer`, then flushes it. Precondition: nothing
// was written to `writer` before. Unexpected when labels do not match
// the index (wrong count, a label above 65,535 bytes); else OutOfMemory or
// the sink's error.
[[nodiscard]] Status writeImage(const Index& index, std::span<const Label> labels,
                                Writer& writer) noexcept;

// The whole image in one buffer sized exactly to it. OutOfMemory (or
// Unexpected, as writeImage); the index is never modified.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> serialize(
    const Index& index, std::span<const Label> labels) noexcept;

}  // namespace korvane
