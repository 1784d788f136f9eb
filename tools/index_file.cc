/*
 * Describes an index file without loading it. It first checks for a checksum trailer at the end of
 * the file, which also sets how many bytes the rest of the reading may touch. It then reads the
 * header and walks the sections of the classic "TQX5" layout, or the section table of the tagged
 * "TQX6" layout, using fixed record sizes. A Cursor bounded by that length does all the reading. A
 * short or inconsistent file stops the walk, leaving whatever was filled in the Summary; only a
 * failed open or fstat, or a path that is not a regular file, throws.
 */
#include "index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace indexfile {

namespace {

// 4 bytes of magic plus the classic header fields read in summarize: 4+4+4+8+8+8+4+1+1 = 42, for
// 46 in all.
constexpr std::uint64_t c_header = 46;
constexpr std::uint64_t c_dim = 3072;
// A dense rotation matrix of floats: 3072·3072·4 = 37,748,736 bytes.
constexpr std::uint64_t c_rotation = c_dim * c_dim * 4;
constexpr std::uint64_t c_payload = 1172;
constexpr std::uint64_t c_node = 396;
// 4 bytes of magic, a 4-byte version, an 8-byte length and an 8-byte hash.
constexpr std::uint64_t c_trailer = 24;

// Reads fields at explicit offsets, never past the size the file had.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t position() const { return pos_; }
  bool skip(std::uint64_t n) {
    // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge n from a corrupt field
    // cannot wrap around. Since every advance passes this check, pos_ never exceeds size_.
    if (n > size_ - pos_) return false;
    pos_ += n;
    return true;
  }
  bool bytes(void* out, std::size_t n) {
    if (n > size_ - pos_) return false;
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
      // pread reads at an absolute offset, so copies of a Cursor over the same fd do not disturb
      // each other. Short reads are continued and EINTR is retried. A return of 0, for example
      // when the file shrank after fstat, fails the read.
      const ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(pos_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    // pos_ moves only when all n bytes arrived. After a failure, out may be partly filled but the
    // position is unchanged.
    pos_ += n;
    return true;
  }
  template <class T>
  bool value(T& out) {
    // Fields are taken in the machine's byte order, with no conversion.
    return bytes(&out, sizeof(T));
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// The trailer: "TQXC", version 1, the covered length (everything before
// it), and the XXH3-64 of those bytes.
Summary::Checksum checkTrailer(int fd, std::uint64_t size, std::uint64_t* covered) {
  *covered = size;
  if (size < c_trailer) return Summary::Checksum::absent;
  Cursor c(fd, size);
  char magic[4];
  std::uint32_t version = 0;
  std::uint64_t length = 0, sum = 0;
  // The trailer is read from the last 24 bytes.
  if (!c.skip(size - c_trailer) || !c.bytes(magic, 4) || !c.value(version) || !c.value(length) ||
      !c.value(sum)) {
    return Summary::Checksum::absent;
  }
  // The trailer counts only if its length covers exactly everything before it. Otherwise the whole
  // file stays covered, and the walk treats those bytes as file data.
  if (std::memcmp(magic, "TQXC", 4) != 0 || length != size - c_trailer) {
    return Summary::Checksum::absent;
  }
  *covered = length;
  // From here on, covered excludes the trailer, even when the version or the hash is wrong.
  if (version != 1) return Summary::Checksum::wrong;
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state);
  // The file is hashed in 1 MiB blocks, so memory use does not grow with the file's size.
  std::vector<char> block(1 << 20);
  Cursor body(fd, length);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    // A short read of the covered bytes is reported as a wrong checksum.
    if (!body.bytes(block.data(), n)) {
      XXH3_freeState(state);
      return Summary::Checksum::wrong;
    }
    XXH3_64bits_update(state, block.data(), n);
    done += n;
  }
  const bool same = XXH3_64bits_digest(state) == sum;
  XXH3_freeState(state);
  return same ? Summary::Checksum::verified : Summary::Checksum::wrong;
}

// Skips the classic sections in order: the calibration vectors, the rotation, the per-vector
// payloads, the rerank store, the graph layers, the deleted ids and the labels. It returns at the
// first section that does not fit, leaving walked false.
void walk(Cursor& c, Summary& s) {
  // When calibrated is set, two vectors of 3072 floats take 24,576 bytes.
  if (s.calibrated != 0 && !c.skip(2 * c_dim * 4)) return;
  if (!c.skip(c_rotation)) return;
  // Bounds vectors by the largest per-vector size, 12288 + 1172 = 13460 bytes, so the payload and
  // fp32 store products below cannot overflow.
  if (s.vectors > (~std::uint64_t{0}) / (c_dim * 4 + c_payload)) return;
  if (!c.skip(s.vectors * c_payload)) return;
  // Store kind 1 (fp32) takes 12288 bytes a vector, kind 2 (sq8) takes 3076, and any other value
  // takes nothing.
  const std::uint64_t store = s.store_kind == 1   ? s.vectors * c_dim * 4
                              : s.store_kind == 2 ? s.vectors * (c_dim + 4)
                                                  : 0;
  if (!c.skip(store)) return;
  // At most 64 layers are read; a larger layer_count fails the size check below, so walked stays
  // false.
  for (std::uint32_t l = 0; l < s.layer_count && l < 64; ++l) {
    std::uint64_t nodes;
    if (!c.value(nodes)) return;
    s.layer_nodes.push_back(nodes);
    // Each node is c_node-4 fixed bytes, a u32 edge count, then 8 bytes per edge; for example, 16
    // edges make 392+4+128 = 524 bytes. Every node consumes bytes, so a bogus node count ends at
    // the file's end.
    for (std::uint64_t i = 0; i < nodes; ++i) {
      if (!c.skip(c_node - 4)) return;
      std::uint32_t edges;
      if (!c.value(edges) || !c.skip(8 * std::uint64_t{edges})) return;
    }
  }
  if (s.layer_nodes.size() != s.layer_count) return;
  // The deleted count cannot exceed the vector count, and each deleted id takes 8 bytes.
  if (!c.value(s.deleted) || s.deleted > s.vectors || !c.skip(8 * s.deleted)) return;
  // Each vector has a label: a u16 length followed by that many bytes.
  for (std::uint64_t i = 0; i < s.vectors; ++i) {
    std::uint16_t len;
    if (!c.value(len) || !c.skip(len)) return;
  }
  s.walked = true;
}

// The tagged layout: prefix, settings record, section table; the graph and
// deletion sections are walked where the table puts them.
void readTagged(Cursor& c, Summary& s) {
  std::uint32_t settings_bytes = 0, sections = 0;
  if (!c.value(s.dimension) || !c.value(s.max_edges) || !c.value(s.routing_bits) ||
      !c.value(settings_bytes) || !c.value(sections) || settings_bytes < 32) {
    return;
  }
  // The table starts settings_bytes after the settings record begins, so trailing settings fields
  // this reader does not know are skipped. The minimum of 32 equals the bytes of the eight fields
  // read: 8+8+8+4+1+1+1+1.
  const std::uint64_t table = c.position() + settings_bytes;
  s.has_header = c.value(s.vectors) && c.value(s.ef_construction) && c.value(s.entry_id) &&
                 c.value(s.layer_count) && c.value(s.store_kind) && c.value(s.calibrated) &&
                 c.value(s.rotation_kind) && c.value(s.rotation_rounds);
  if (!s.has_header || sections > 64 || !c.skip(table - c.position())) return;
  std::uint64_t graph = 0, deletions = 0;
  bool has_graph = false, has_deletions = false;
  // Each table entry is 24 bytes: tag, flags, offset and length. Only tags 6 and 7 are kept, and a
  // repeated tag overwrites the earlier one.
  for (std::uint32_t i = 0; i < sections; ++i) {
    std::uint32_t tag = 0, flags = 0;
    std::uint64_t offset = 0, length = 0;
    if (!c.value(tag) || !c.value(flags) || !c.value(offset) || !c.value(length)) return;
    if (tag == 6) {
      graph = offset;
      has_graph = true;
    } else if (tag == 7) {
      deletions = offset;
      has_deletions = true;
    }
  }
  if (!has_graph || !has_deletions) return;
  Cursor g = c;
  // Offsets are treated as absolute. One that points behind the cursor gives a skip of zero rather
  // than wrapping around.
  if (!g.skip(graph - std::min(graph, g.position()))) return;
  for (std::uint32_t l = 0; l < s.layer_count && l < 64; ++l) {
    std::uint64_t nodes;
    if (!g.value(nodes)) return;
    s.layer_nodes.push_back(nodes);
    for (std::uint64_t i = 0; i < nodes; ++i) {
      if (!g.skip(c_node - 4)) return;
      std::uint32_t edges;
      if (!g.value(edges) || !g.skip(8 * std::uint64_t{edges})) return;
    }
  }
  Cursor d = c;
  if (!d.skip(deletions - std::min(deletions, d.position())) || !d.value(s.deleted)) return;
}

}  // namespace

std::string rotationName(std::uint8_t kind, std::uint8_t rounds) {
  if (kind == 0) return "dense";
  if (kind == 1) return "structured, " + std::to_string(rounds) + " rounds";
  return "invalid";
}

const char* checksumName(Summary::Checksum c) {
  switch (c) {
    case Summary::Checksum::absent:
      return "absent";
    case Summary::Checksum::verified:
      return "verified";
    case Summary::Checksum::wrong:
      return "wrong";
    case Summary::Checksum::damaged:
      return "damaged";
  }
  return "?";
}

const char* storeName(std::uint8_t kind) {
  return kind == 0 ? "none" : kind == 1 ? "fp32" : kind == 2 ? "sq8" : "invalid";
}

Summary summarize(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once, so that it is refused below instead of
  // blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  // Closes the descriptor on every return and every throw that follows.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot examine '" + path + "': " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path + "': not a regular file");

  Summary s;
  s.file_bytes = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t covered = s.file_bytes;
  // The trailer is checked first, so covered excludes it before any section is walked.
  s.checksum = checkTrailer(fd, s.file_bytes, &covered);
  Cursor c(fd, covered);
  char magic[4];
  // With fewer than 4 bytes, only the size and checksum state are filled in.
  if (!c.bytes(magic, 4)) return s;
  s.tagged = std::memcmp(magic, "TQX6", 4) == 0;
  // An unknown magic still has its header fields read, but the walk is skipped.
  s.magic_ok = s.tagged || std::memcmp(magic, "TQX5", 4) == 0;
  if (s.tagged) {
    readTagged(c, s);
    return s;
  }
  if (s.file_bytes < c_header) return s;
  s.has_header = c.value(s.dimension) && c.value(s.max_edges) && c.value(s.routing_bits) &&
                 c.value(s.vectors) && c.value(s.ef_construction) && c.value(s.entry_id) &&
                 c.value(s.layer_count) && c.value(s.store_kind) && c.value(s.calibrated);
  if (s.has_header && s.magic_ok) walk(c, s);
  // The bytes left between the labels and the trailer, or the end of the file when there is no
  // trailer.
  if (s.walked) s.bytes_after_labels = covered - c.position();
  // Extra bytes with no valid trailer mark the file as damaged.
  if (s.walked && s.checksum == Summary::Checksum::absent && s.bytes_after_labels > 0) {
    s.checksum = Summary::Checksum::damaged;
  }
  return s;
}

}  // namespace indexfile
