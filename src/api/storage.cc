#include "api/storage.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "util/alloc.h"
#include "util/checksum.h"

namespace korvane {

namespace {

// Bounded buffer between the image writer and the file.
constexpr std::size_t c_save_buffer = 1 << 20;

Status putToFile(void* context, std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<ReplacementFile*>(context)->write(bytes);
}

Status readFromFile(void* context, std::uint8_t* dest, std::size_t len) noexcept {
  return static_cast<InputFile*>(context)->readExactly(dest, len);
}

std::unexpected<Error> outOfMemory(FailureInfo* why) noexcept {
  if (why != nullptr) why->set("out of memory");
  return std::unexpected(Error::OutOfMemory);
}

}  // namespace

Status save(const Index& index, const char* path, const FileOps& ops, FailureInfo* why) noexcept {
  // Everything that can run out of memory is allocated before the file
  // system is touched.
  std::vector<Label> labels;
  if (!tryResize(labels, index.payloadCount())) return outOfMemory(why);
  std::vector<std::uint8_t> buffer;
  if (!tryReserve(buffer, c_save_buffer)) return outOfMemory(why);

  // The image goes to a new file beside the target and replaces it only
  // when complete and on stable storage, so a failure at any point leaves
  // the previous file as it was.
  auto file = ReplacementFile::create(path, ops, why);
  if (!file) return std::unexpected(file.error());
  Writer w(buffer, ByteSink{&*file, putToFile}, c_save_buffer);
  if (auto s = writeImage(index, labels, w); !s) {
    if (s.error() == Error::OutOfMemory) return outOfMemory(why);
    return s;
  }
  return file->commit();
}

std::expected<LoadedIndex, Error> load(const char* path, std::size_t window_bytes,
                                       FailureInfo* why) noexcept {
  auto file = InputFile::open(path, why);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t size = file->size();

  // The trailer first (it says which bytes are the image); then the image
  // in one pass, checksummed as it streams by; then what follows its last
  // section. A file shorter than a trailer has no tail: it cannot hold a
  // header either.
  std::array<std::uint8_t, c_trailer_bytes> tail_bytes{};
  std::optional<Trailer> trailer;
  if (size >= c_trailer_bytes) {
    if (auto s = file->readAt(size - c_trailer_bytes, tail_bytes.data(), tail_bytes.size()); !s) {
      if (s.error() == Error::CorruptIndex && why != nullptr) why->set("cannot be read");
      return std::unexpected(s.error());
    }
    auto found = findTrailer(tail_bytes, size, why);
    if (!found) return std::unexpected(found.error());
    trailer = *found;
  }
  // The tagged layout requires the trailer: such a file without one is
  // refused once it has been read as far as it goes (a cut trailer is
  // reported as such by checkImageEnd first).
  bool tagged_without_trailer = false;
  if (!trailer) {
    std::array<std::uint8_t, 4> head{};
    tagged_without_trailer = size >= head.size() &&
                             file->readAt(0, head.data(), head.size()) && isTaggedImage(head);
  }
  auto window = Buffer<std::uint8_t>::make(std::max(window_bytes, Reader::c_min_window));
  if (!window) return outOfMemory(why);
  Checksum checksum;
  Reader r(ByteSource{&*file, readFromFile}, trailer ? trailer->covered : size, window->span(),
           trailer ? &checksum : nullptr);
  auto loaded = readImage(r);
  if (loaded) {
    const auto tail = size >= c_trailer_bytes ? std::span<const std::uint8_t>(tail_bytes)
                                              : std::span<const std::uint8_t>();
    if (auto s = checkImageEnd(r, tail, trailer.has_value()); !s) {
      describeFailure(r, s.error(), why);
      return std::unexpected(s.error());
    }
    if (tagged_without_trailer) {
      const auto s = r.refuse("has no checksum trailer, which its layout requires");
      describeFailure(r, s.error(), why);
      return s;
    }
  }
  if (loaded && trailer) {
    if (checksum.value() != trailer->checksum) {
      if (why != nullptr) why->setAt("checksum mismatch", trailer->covered);
      return std::unexpected(Error::CorruptIndex);
    }
    loaded->checksum_verified = true;
  }
  if (!loaded && (why == nullptr || why->what == nullptr || loaded.error() != Error::Io)) {
    describeFailure(r, loaded.error(), why);
  }
  return loaded;
}

std::expected<FileSummary, Error> summarize(const char* path, std::size_t window_bytes,
                                            FailureInfo* why) noexcept {
  auto file = InputFile::open(path, why);
  if (!file) return std::unexpected(file.error());
  FileSummary summary;
  const std::uint64_t size = file->size();
  summary.file_bytes = size;

  // The trailer decides which bytes are the image, as for load; one of
  // another version still marks where the image ends.
  std::optional<Trailer> trailer;
  std::uint64_t covered = size;
  if (size >= c_trailer_bytes) {
    std::array<std::uint8_t, c_trailer_bytes> tail{};
    if (auto s = file->readAt(size - c_trailer_bytes, tail.data(), tail.size()); !s) {
      if (s.error() == Error::CorruptIndex && why != nullptr) why->set("cannot be read");
      return std::unexpected(s.error() == Error::CorruptIndex ? Error::Io : s.error());
    }
    auto found = findTrailer(tail, size, nullptr);
    if (!found) {
      summary.checksum = FileSummary::Checksum::wrong;
      covered = size - c_trailer_bytes;
    } else if (*found) {
      trailer = *found;
      covered = trailer->covered;
    }
  }
  if (!tryReserve(summary.layer_nodes, c_max_layers)) return outOfMemory(why);
  auto window = Buffer<std::uint8_t>::make(std::max(window_bytes, Reader::c_min_window));
  if (!window) return outOfMemory(why);
  Checksum checksum;
  Reader r(ByteSource{&*file, readFromFile}, covered, window->span(),
           trailer ? &checksum : nullptr);
  auto loaded = readImage(r, &summary.image);
  if (!loaded && loaded.error() == Error::Io) return std::unexpected(Error::Io);
  if (loaded) {
    summary.image_read = true;
    summary.bytes_after_image = r.remaining();
    const RoutingGraph& graph = loaded->index.routing();
    for (std::size_t l = 0; l < graph.layerCount(); ++l) {
      summary.layer_nodes.push_back(graph.layer(l).size());  // reserved: cannot throw
    }
    summary.deleted = loaded->index.tombstones().count();
  }
  if (trailer) {
    // The checksum covers the bytes the reader did not get to as well.
    if (auto s = r.skipRest(); !s) {
      if (s.error() == Error::Io) return std::unexpected(Error::Io);
      summary.checksum = FileSummary::Checksum::wrong;  // the file shrank while read
    } else {
      summary.checksum = checksum.value() == trailer->checksum ? FileSummary::Checksum::verified
                                                                : FileSummary::Checksum::wrong;
    }
  }
  return summary;
}

}  // namespace korvane
