// image_format: the layout of the index file — one self-contained
// little-endian image of an index — and its frozen constants, shared by the
// writer (image_writer.h) and the reader with its checks (image_reader.h).
// Nothing here touches the file system.
//
// Byte layout (frozen; every integer unsigned little-endian at its exact
// width, f32 as its IEEE-754 bit pattern, no padding, no markers between
// sections; the trailer, when there is one, starts right after the labels):
//
//   header, 46 bytes
//     0  "TQX5"            4 bytes
//     4  dimension         u32  3072
//     8  max edges         u32  32
//    12  routing bits      u32  3072
//    16  N                 u64  number of payloads, deleted ones included
//    24  ef_construction   u64
//    32  entry_id          u64
//    40  layer count       u32
//    44  rerank store kind u8   0 none, 1 fp32, 2 sq8 (0 when incomplete)
//    45  calibration flag  u8
//   calibration            3072 f32 shifts, 3072 f32 scales (flag != 0 only)
//   rotation               3072 x 3072 f32, row-major
//   payloads               N x 1172: id u64, 384 chunks x 3 bytes (24 code
//                          bits, low byte first), bias_scale, bias_shift,
//                          renorm_scalar (f32 each)
//   rerank store           fp32: N x 3072 f32; sq8: N x 3072 i8, N x f32
//   graph                  per layer, layer 0 first: node count u64, then
//                          per node: id u64, 48 code words u64, edge_count
//                          u32, edge_count neighbour ids u64
//   deletion list          count u64, then count internal ids u64,
//                          strictly ascending
//   labels                 N x (length u16, that many bytes)
//   trailer, 24 bytes      every file this library writes ends with one;
//                          files of older writers end with the labels
//     0  "TQXC"            4 bytes
//     4  version           u32  1
//     8  covered           u64  the number of bytes before the trailer
//    16  checksum          u64  XXH3-64 (seed 0) of those bytes
//
// The last 24 bytes of an input are its trailer when they start with
// "TQXC" and their covered length is exactly the length before them. Then
// the image is those covered bytes and must end exactly where the trailer
// starts; a checksum that differs, or a version other than 1, is
// CorruptIndex. Otherwise the input is an image without a trailer, which
// loads unverified only when nothing at all follows its labels: any bytes
// there are a trailer that was damaged or cut short (its magic flipped,
// its length wrong, bytes lost from the end), and such an input is
// CorruptIndex, so that damage to the trailer never turns the checksum off.
//
// Loading checks, in order (the first failure ends it): magic (< 4 bytes
// CorruptIndex, other bytes NotATqIndex), dimension, max edges and routing
// bits (each read, then checked: DimensionMismatch, MaxEdgesMismatch,
// RoutingBitsMismatch), store kind <= 2, N <= (length - 45) / 8, entry_id <
// N when N > 0; then every section, where anything running past the end of
// the input, a node id, neighbour or deleted id >= N, an edge count above
// 32, a layer node count above remaining / 396, a deleted count above N
// or deleted ids not strictly ascending (the writer lists them in
// ascending order; a repeat would count one deletion twice) is
// CorruptIndex. Beyond these the loaded graph must satisfy every graph
// invariant (graph.h), the live user ids must be distinct and there are at
// most 32 layers; anything else is CorruptIndex too. No input, however
// damaged, makes the loader read outside the input or its own structures,
// and no count is used to size an allocation before the remaining input is
// shown to be able to hold what it counts.
//
// ---------------------------------------------------------------------------
// The tagged layout. An index whose settings the layout above cannot
// record (the structured rotation, a centre, another metric, another
// dimension) is written in a second layout,
// made to grow without another magic: a settings record that carries its
// own length, and a table of sections that says where each section lies.
// Sections start at 64-byte offsets and hold no pointers, so a loader may
// use them where they lie. Written only when needed: an index with the
// dense rotation, without a centre, with the inner product and 3072
// components is written in the layout above, byte for byte as before.
//
// The dimension D (1 to 16,384) is a field of the prefix; W, the routing
// bits, is D rounded up to a multiple of 64, and every record of a vector's
// codes has the width W where the layout above has 3072: payloads of
// 8 + 3W/8 + 12 bytes, fp32 records of 4W bytes, sq8 records of W + 4, node
// records of 8 + W/8 + 4 bytes before their neighbours, calibration of 2W
// f32 and a dense rotation of W x W f32. The centre has D components.
//
//   prefix, 24 bytes
//     0  "TQX6"            4 bytes (a reader of the layout above refuses it)
//     4  dimension D       u32  1 to 16,384 (DimensionMismatch otherwise)
//     8  max edges         u32  32
//    12  routing bits W    u32  D rounded up to a multiple of 64
//                               (RoutingBitsMismatch otherwise)
//    16  settings bytes S  u32  a multiple of 8, 32 <= S <= 4096
//    20  section count T   u32  <= 64
//   settings, S bytes
//     0  N                 u64  number of payloads, deleted ones included
//     8  ef_construction   u64
//    16  entry_id          u64
//    24  layer count       u32
//    28  rerank store kind u8   as above
//    29  calibration flag  u8
//    30  rotation kind     u8   0 dense, 1 structured
//    31  rotation rounds   u8   structured: 1 to 8; dense: 0
//    32  centre            u8   0 none; 1 learned (the mean of a sample or
//                               of the first batch), 2 given by the caller:
//                               sections 9 and 10 hold it; 3 none yet, and
//                               the index learns one from its first batch
//                               (N = 0 only)
//    33  metric            u8   0 inner product, 1 cosine (every vector
//                               scaled to unit length before it was coded),
//                               2 squared Euclidean distance: section 11
//                               holds the squared norms, and a centre has
//                               no section 10
//    34  0                 the bytes up to S, which is 40 when the record
//                               reaches past offset 32
//     …  fields added later. Each is defined so that 0 means what a file
//        without it means; a reader takes the fields S covers, gives the
//        others that meaning, and refuses a file whose bytes past the
//        fields it knows are not all 0 (made for a newer reader). A writer
//        makes the record 32 bytes long while every field past offset 31
//        is 0, so files of indexes that use none of them stay as they were.
//   section table, T entries of 24 bytes, right after the settings
//     0  tag               u32  below
//     4  flags             u32  bit 0: a reader that does not know the tag
//                               may skip the section; other bits 0
//     8  offset            u64  from the start of the file, a multiple of 64
//    16  length            u64
//   sections, in table order: each starts at or after the end of the one
//   before (the first after the table); the bytes between are zero
//   trailer, 24 bytes      mandatory, as above, right after the last section
//
// Sections (each at most once; the ones the settings call for, no others):
//   1 calibration          W f32 shifts, W f32 scales (flag != 0)
//   2 dense rotation       W x W f32, row-major (kind dense)
//   3 structured rotation  rounds x P/64 u64 sign words, P the largest
//                          power of two not above W (kind structured; see
//                          codes/structured_rotation.h)
//   4 payloads             as above
//   5 rerank store         as above (store kind 1 or 2)
//   6 graph                as above
//   7 deletion list        as above
//   8 labels               as above
//   9 centre               D f32 (centre 1 or 2), all finite
//  10 centre terms         N f32, ⟨centre, x − centre⟩ of each payload
//                          (centre 1 or 2, metric 0 or 1)
//  11 squared norms        N f32, ‖x − centre‖² (‖x‖² without a centre) of
//                          each payload, summed in f64 (metric 2)
// Each section's contents must fill exactly its length. Loading checks the
// prefix as above, then the settings, the table (offsets aligned,
// ascending, not overlapping, inside the image; tags known or skippable),
// then each section with every check of the layout above; any failure is
// CorruptIndex, and so is a missing trailer.
//
// Thread safety: writing only reads the index (searches may run beside it;
// insertions, deletions and destruction may not); parsing touches only its
// input and what it creates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codes/turboquant.h"
#include "graph/graph.h"
#include "util/constants.h"
#include "util/dimensions.h"

namespace korvane {


// The first four bytes of every index file.
inline constexpr std::array<std::uint8_t, 4> magic{0x54, 0x51, 0x58, 0x35};  // "TQX5"

// The first four bytes of the trailer, and its version.
inline constexpr std::array<std::uint8_t, 4> trailer_magic{0x54, 0x51, 0x58, 0x43};  // "TQXC"
inline constexpr std::uint32_t c_trailer_version = 1;

// The first four bytes of a file in the tagged layout.
inline constexpr std::array<std::uint8_t, 4> tagged_magic{0x54, 0x51, 0x58, 0x36};  // "TQX6"

// Section tags of the tagged layout. Frozen.
enum class SectionTag : std::uint32_t {
  calibration = 1,
  dense_rotation = 2,
  structured_rotation = 3,
  payloads = 4,
  rerank_store = 5,
  graph = 6,
  deletions = 7,
  labels = 8,
  centre = 9,
  centre_terms = 10,
  norms = 11,
};
// The most sections a file of this version holds.
inline constexpr std::size_t c_known_sections = 11;
// A section a reader may skip when it does not know its tag.
inline constexpr std::uint32_t c_section_skippable = 1;

// Frozen sizes and bounds of the tagged layout.
inline constexpr std::size_t c_tagged_prefix_bytes = 24;
inline constexpr std::size_t c_settings_bytes = 32;  // the shortest record
inline constexpr std::size_t c_settings_known_bytes = 34;  // the fields this reader knows
inline constexpr std::size_t c_settings_extended_bytes = 40;  // a record past offset 32
// The centre byte of the settings for an index without a centre that learns
// one from its first batch.
inline constexpr std::uint8_t c_centre_pending = 3;
inline constexpr std::size_t c_max_settings_bytes = 4096;
inline constexpr std::size_t c_table_entry_bytes = 24;
inline constexpr std::size_t c_max_sections = 64;
inline constexpr std::size_t c_section_alignment = 64;

// Which layout an image is written in.
enum class ImageLayout : std::uint8_t { classic, tagged };

// Frozen sizes of the format, in bytes.
inline constexpr std::size_t c_header_bytes = 46;
inline constexpr std::size_t c_calibration_bytes = 2 * c_dim * sizeof(float);
inline constexpr std::size_t c_rotation_bytes = c_dim * c_dim * sizeof(float);
inline constexpr std::size_t c_payload_bytes =
    8 + TurboQuantPayload::c_chunks * TurboQuantPayload::c_chunk_bytes + 3 * sizeof(float);  // 1172
inline constexpr std::size_t c_fp32_record_bytes = c_dim * sizeof(float);
inline constexpr std::size_t c_sq8_record_bytes = c_dim + sizeof(float);
// A node record without its neighbour list.
inline constexpr std::size_t c_node_bytes = 8 + sizeof(BitVector) + 4;  // 396
// A loaded graph never has more layers than insertion can create.
inline constexpr std::size_t c_max_layers = c_max_level + 1;
inline constexpr std::size_t c_max_label_bytes = 65535;
inline constexpr std::size_t c_trailer_bytes = 24;

static_assert(c_payload_bytes == 1172);
static_assert(c_node_bytes == 396);

// The sizes of a width's records, in bytes: the constants above at c_dim.
constexpr std::size_t payloadFileBytes(std::size_t width) noexcept {
  return 8 + payloadRecordBytes(width);
}
constexpr std::size_t nodeFileBytes(std::size_t width) noexcept { return 8 + width / 8 + 4; }
constexpr std::size_t fp32FileBytes(std::size_t width) noexcept { return width * sizeof(float); }
constexpr std::size_t sq8FileBytes(std::size_t width) noexcept { return width + sizeof(float); }
constexpr std::size_t calibrationFileBytes(std::size_t width) noexcept {
  return 2 * width * sizeof(float);
}
constexpr std::size_t rotationFileBytes(std::size_t width) noexcept {
  return width * width * sizeof(float);
}
static_assert(payloadFileBytes(c_dim) == c_payload_bytes && nodeFileBytes(c_dim) == c_node_bytes &&
              rotationFileBytes(c_dim) == c_rotation_bytes);

// One label: uninterpreted bytes, at most 65,535.
using Label = std::span<const std::uint8_t>;

}  // namespace korvane
