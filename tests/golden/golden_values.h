// Pinned results of golden_scenario.h, printed by golden_regenerate.cc. Do not
// edit by hand: a mismatch means the library now computes something
// else, see golden_test.cc.
#pragma once

#include <cstdint>

namespace golden {

// Digest of the whole matrix from RandomRotation::init(0); the test compares both the blocked and
// the row-by-row construction with it, so one value covers both.
inline constexpr std::uint64_t c_rotation_seed0 = 0xbe0ec13a861608e3;
inline constexpr std::uint64_t c_rotation_seed42 = 0x11307795587e915b;
// Digests of the uniformDouble and standardNormal streams drawn from seed 42.
inline constexpr std::uint64_t c_uniform_seed42 = 0x595bb42904fcbd1b;
inline constexpr std::uint64_t c_normal_seed42 = 0xbc17141e029fd56d;
// Hash of the bytes of the first drawn levels. c_first_levels_raised counts how many of them are
// above zero, so a mismatch shows whether the share of raised levels moved or only their order.
inline constexpr std::uint64_t c_first_levels = 0x7dd0451bcb149f1a;
inline constexpr std::size_t c_first_levels_raised = 31;
// Each file is pinned by its size in bytes and its hash. The size is checked first, so a layout
// that grew or shrank shows apart from a changed byte.
inline constexpr std::uint64_t c_saved_bytes = 39445476;
inline constexpr std::uint64_t c_saved_file = 0x51502657e08c8aa7;
inline constexpr std::uint64_t c_reloaded_bytes = 39544088;
inline constexpr std::uint64_t c_reloaded_file = 0x1971b3c1d2ecc92d;
inline constexpr std::uint64_t c_search = 0x97e6ddb958b3dfaa;
// Also expected from the compacted index: compaction must leave the filtered answers unchanged.
inline constexpr std::uint64_t c_filtered = 0x546324df83d77762;
inline constexpr std::uint64_t c_batch = 0xdaeef6b81d28b465;
// The compacted file, then the file saved after compacting and adding more.
inline constexpr std::uint64_t c_compacted_bytes = 39420926;
inline constexpr std::uint64_t c_compacted_file = 0xcea68fb1292d4515;
inline constexpr std::uint64_t c_compacted_search = 0x3e63b67d30e32f6c;
inline constexpr std::uint64_t c_compacted_batch = 0x80132d02c0d8f69f;
inline constexpr std::uint64_t c_compacted_grown_bytes = 39490126;
inline constexpr std::uint64_t c_compacted_grown_file = 0x986bef588cda4319;
inline constexpr std::uint64_t c_structured_seed0 = 0xd84a79547e7e0aed;
inline constexpr std::uint64_t c_structured_seed42_rounds5 = 0x4f1a2ba5f92b8e32;
// The same scenario built under the structured rotation. Every thread count (1, 3, 8) must
// reproduce these values.
inline constexpr std::uint64_t c_structured_saved_bytes = 1697802;
inline constexpr std::uint64_t c_structured_saved_file = 0x3d6a1a6409008ce6;
inline constexpr std::uint64_t c_structured_reloaded_bytes = 1796466;
inline constexpr std::uint64_t c_structured_reloaded_file = 0x932a31983f90b980;
inline constexpr std::uint64_t c_structured_search = 0x32c7d7231aad3470;
inline constexpr std::uint64_t c_structured_filtered = 0x06b25844e23ff469;
inline constexpr std::uint64_t c_structured_batch = 0xd88b93712c5b1402;
// One group per entry of the Setting table, each checked with 1 and 3 threads.
inline constexpr std::uint64_t c_l2_784_saved_bytes = 536074;
inline constexpr std::uint64_t c_l2_784_saved_file = 0xf8d13e796cd3374a;
inline constexpr std::uint64_t c_l2_784_reloaded_bytes = 567282;
inline constexpr std::uint64_t c_l2_784_reloaded_file = 0x28974a97f01f14d8;
inline constexpr std::uint64_t c_l2_784_search = 0x785ef56d276183b5;
inline constexpr std::uint64_t c_l2_784_filtered = 0x06547fe62deb964c;
inline constexpr std::uint64_t c_l2_784_batch = 0x0bd4648f42841263;
inline constexpr std::uint64_t c_cosine_100_saved_bytes = 365706;
inline constexpr std::uint64_t c_cosine_100_saved_file = 0xe2c6be29b6ecd0e1;
inline constexpr std::uint64_t c_cosine_100_reloaded_bytes = 383218;
inline constexpr std::uint64_t c_cosine_100_reloaded_file = 0x41f76450e832171b;
inline constexpr std::uint64_t c_cosine_100_search = 0x2fcc5a9175628c6b;
inline constexpr std::uint64_t c_cosine_100_filtered = 0x7959b618918ccaf4;
inline constexpr std::uint64_t c_cosine_100_batch = 0x7f0915d4f24641a9;

}  // namespace golden
