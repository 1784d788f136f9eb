// storage: saving an index to one file and loading it back — the image
// (image.h) over the file handling (file_io.h).
//
// Thread safety: save only reads the index (searches may run beside it;
// insertions, deletions and destruction may not); load touches only the
// file and what it creates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "util/error.h"
#include "port/file_io.h"
#include "format/image_reader.h"
#include "format/image_writer.h"
#include "index/index.h"

namespace korvane {

// Writes the image of `index` with an empty label per payload, and its
// trailer, to `path` through a ReplacementFile (file_io.h): streamed
// through a bounded buffer into a new file beside the target, flushed and
// renamed over it. On failure whatever was at `path` stays as it was.
// OutOfMemory, or Io for a file-system error, described in `why`.
[[nodiscard]] Status save(const Index& index, const char* path,
                          const FileOps& ops = systemFileOps(), FailureInfo* why = nullptr) noexcept;

// Reading windows of load.
inline constexpr std::size_t c_load_window = 64 * 1024;

// Reads the index file at `path`, which must be a regular file. It streams
// through a window of `window_bytes` (at least Reader::c_min_window)
// straight into the index's arrays, so the file is never held twice, and
// the checksum of its trailer, when it has one, is computed on the way and
// compared at the end. Any error of deserialize, Io for a
// file-system error, OutOfMemory; described in `why`.
[[nodiscard]] std::expected<LoadedIndex, Error> load(const char* path,
                                                     std::size_t window_bytes = c_load_window,
                                                     FailureInfo* why = nullptr) noexcept;

// What `korvane info` shows of an index file, read by the same reader as
// load: the image's own account of itself, the state of its checksum
// trailer and, when the whole image could be read, the sizes of the graph's
// layers and the number of deleted vectors.
struct FileSummary {
  enum class Checksum : std::uint8_t {
    absent,    // no trailer: the file ends without one
    verified,  // a trailer whose checksum matches the bytes before it
    wrong,     // a trailer whose checksum does not match, or of another version
  };

  std::uint64_t file_bytes = 0;
  // What the reader took from the image (the bytes before the trailer, or
  // the whole file without one) before it finished or stopped at a check.
  ImageSummary image;
  // Every section was read and passed its checks.
  bool image_read = false;
  // When image_read: the bytes between the last section and the trailer
  // (or the end of a file without one). A sound file has none.
  std::uint64_t bytes_after_image = 0;
  Checksum checksum = Checksum::absent;
  // When image_read: the node count of each layer, layer 0 first, and the
  // number of deleted vectors.
  std::vector<std::uint64_t> layer_nodes;
  std::uint64_t deleted = 0;
};

// Reads the index file at `path` through load's reader (windows of
// `window_bytes`) and describes it, damaged or not: the checksum is
// computed over every byte before the trailer however far the image could
// be read. Io when the file cannot be opened, is not a regular file or
// cannot be read, OutOfMemory; described in `why`. A damaged image is not
// a failure here: load says why it is refused.
[[nodiscard]] std::expected<FileSummary, Error> summarize(
    const char* path, std::size_t window_bytes = c_load_window,
    FailureInfo* why = nullptr) noexcept;

}  // namespace korvane
