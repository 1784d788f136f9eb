// image_reader: parses an index image (layout in image_format.h) from a
// Reader or a byte span, with every load-time check listed there.
//
// Thread safety: parsing touches only its input and what it creates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "format/coding.h"
#include "format/image_format.h"
#include "index/index.h"
#include "util/buffer.h"
#include "util/error.h"

namespace korvane {

// The result of deserialize: a complete index and one label per payload.
// labels[i] points into label_blob.
struct LoadedIndex {
  Index index;
  std::vector<Label> labels;
  Buffer<std::uint8_t> label_blob;
  // Whether the input had a trailer, whose checksum then matched; false for
  // an image that ends with its last section (an older writer's).
  bool checksum_verified = false;
};

// What an image says about itself, recorded by readImage as it reads: each
// header field once read (before it is checked), so that an image the
// reader refuses shows what came before the check that failed. For
// display (`korvane info`); whether the image is sound is readImage's
// result.
struct ImageSummary {
  // The header fields, in the order they are read.
  enum Field : std::uint8_t {
    f_dimension,
    f_max_edges,
    f_routing_bits,
    f_vectors,
    f_ef_construction,
    f_entry_id,
    f_layer_count,
    f_store_kind,
    f_calibrated,
    f_rotation,  // the classic layout has the dense rotation
    c_fields,
  };

  bool has_magic = false;  // it starts with the magic of either layout
  ImageLayout layout = ImageLayout::classic;
  // The fields before this one were read (c_fields: the whole header).
  std::uint8_t fields_read = 0;
  std::uint32_t dimension = 0;
  std::uint32_t max_edges = 0;
  std::uint32_t routing_bits = 0;
  std::uint64_t vectors = 0;  // N, deleted ones included
  std::uint64_t ef_construction = 0;
  std::uint64_t entry_id = 0;
  std::uint32_t layer_count = 0;
  std::uint8_t store_kind = 0;  // as stored: may be out of range
  bool calibrated = false;
  std::uint8_t rotation_kind = 0;  // as stored: may be out of range
  std::uint8_t rotation_rounds = 0;
  // The tagged settings' centre byte, as stored (0 in the classic layout
  // and in settings of 32 bytes).
  std::uint8_t centre = 0;
  // The tagged settings' metric byte, as stored (0 likewise).
  std::uint8_t metric = 0;

  bool hasRead(Field f) const noexcept { return fields_read > f; }
};

// The trailer of an input.
struct Trailer {
  std::uint64_t covered;   // bytes before the trailer
  std::uint64_t checksum;  // their XXH3-64
};

// The trailer of an input of `length` bytes whose last min(length, 24)
// bytes are `tail`, or nothing when they are not one (see image_format.h).
// CorruptIndex for a trailer of another version, noted in `why`.
[[nodiscard]] std::expected<std::optional<Trailer>, Error> findTrailer(
    std::span<const std::uint8_t> tail, std::uint64_t length, FailureInfo* why) noexcept;

// After readImage: what follows the last section. With a trailer (the
// reader then covers the bytes before it) nothing may; without one the
// input must end there too, and any bytes left are a damaged or cut
// trailer. `tail` is as for findTrailer. CorruptIndex with the reason
// recorded in the reader.
[[nodiscard]] Status checkImageEnd(Reader& reader, std::span<const std::uint8_t> tail,
                                   bool has_trailer) noexcept;
// Whether an input starting with `head` is in the tagged layout, which
// requires the trailer.
[[nodiscard]] bool isTaggedImage(std::span<const std::uint8_t> head) noexcept;

// Parses a whole input: the image, verified against its trailer when it
// has one, and checked to end where the trailer starts (or, without one,
// where the input ends). CorruptIndex, NotATqIndex, DimensionMismatch, MaxEdgesMismatch,
// RoutingBitsMismatch or OutOfMemory, described in `why` when given; a
// failure leaves nothing allocated. `bytes` is neither kept nor modified.
//
// The loaded index: payloads, rotation, calibration, rerank store (when it
// was complete, else none) and graph nodes as stored; the id map and live
// count rebuilt from the live vectors; tombstones N bits long, or empty when
// nothing is deleted; ef_construction raised to 32; the level generator in
// its initial state; empty scratch.
[[nodiscard]] std::expected<LoadedIndex, Error> deserialize(
    std::span<const std::uint8_t> bytes, FailureInfo* why = nullptr) noexcept;
// The image alone (no trailer) from a reader positioned at its start; a
// failed check is recorded in the reader, and what was read in `summary`
// when given.
[[nodiscard]] std::expected<LoadedIndex, Error> readImage(Reader& reader,
                                                          ImageSummary* summary = nullptr) noexcept;
// Fills `why` (when given) from the check the reader recorded, or with
// "out of memory" when none was.
void describeFailure(const Reader& reader, Error error, FailureInfo* why) noexcept;

}  // namespace korvane
