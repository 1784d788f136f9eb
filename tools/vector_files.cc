/*
 * Reads float vector matrices from .npy, .fbin and .fvecs files and id arrays from .npy files, and
 * writes 2-D .npy files. readVectors checks the path with requireRegular, picks a decoder by
 * extension and loads all bytes through readFile. For .npy it parses the text header with
 * parseNpy, and copyFloats checks the size before copying; .fbin and .fvecs are decoded from their
 * binary layouts inline. readIds and readIdList share readIdFile and differ only in whether the id
 * count is fixed. Each failure throws FileError naming the path.
 */
#include "vector_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vectorfiles {

namespace {

// Produces messages like "'a.npy': sizes overflow"; being noreturn, callers need no return after
// it.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw FileError("'" + path + "': " + what);
}

// a * b, or a failure when it does not fit.
std::size_t product(const std::string& path, std::size_t a, std::size_t b) {
  // The product is tested by division without computing it: with b = 8, any a above max/8 would
  // wrap. With b = 0 the test is skipped because the product is 0.
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) fail(path, "sizes overflow");
  return a * b;
}

// offset is the byte position where the array data begins, just past the header text.
struct NpyHeader {
  std::string descr;
  bool fortran = false;
  std::vector<std::size_t> shape;
  std::size_t offset = 0;
};

NpyHeader parseNpy(const std::vector<char>& b, const std::string& path) {
  // Ten bytes cover the 6-byte magic, the 2 version bytes and the 2 length bytes of a version-1
  // header.
  if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY", 6) != 0) fail(path, "not a .npy file");
  const int major = static_cast<unsigned char>(b[6]);
  std::size_t len = 0, start = 0;
  // Version 1 stores the header length in 2 little-endian bytes, and any other major version in 4.
  // For example, length bytes 0x76 0x00 give len 118 and an offset of 128.
  if (major == 1) {
    len = std::size_t(static_cast<unsigned char>(b[8])) |
          std::size_t(static_cast<unsigned char>(b[9])) << 8;
    start = 10;
  } else {
    if (b.size() < 12) fail(path, "truncated .npy header");
    for (int i = 0; i < 4; ++i) len |= std::size_t(static_cast<unsigned char>(b[8 + i])) << (8 * i);
    start = 12;
  }
  // Written as a subtraction so it cannot overflow; b.size() >= start was already ensured above.
  if (len > b.size() - start) fail(path, "truncated .npy header");
  const std::string h(b.data() + start, len);
  NpyHeader out;
  out.offset = start + len;
  // Returns the header text from just after the colon that follows the quoted key to the header's
  // end, so later searches find the first quote, comma or parenthesis of that value.
  auto field = [&](const std::string& key) {
    const auto k = h.find("'" + key + "'");
    if (k == std::string::npos || h.find(':', k) == std::string::npos) {
      fail(path, ".npy header lacks " + key);
    }
    return h.substr(h.find(':', k) + 1);
  };
  const std::string d = field("descr");
  // The descr value lies between the first two quotes after its colon: " '<f4', ..." yields "<f4".
  const auto q1 = d.find('\'');
  const auto q2 = q1 == std::string::npos ? std::string::npos : d.find('\'', q1 + 1);
  if (q2 == std::string::npos) fail(path, "malformed .npy descr");
  out.descr = d.substr(q1 + 1, q2 - q1 - 1);
  const std::string f = field("fortran_order");
  // Counts as true only when "True" appears before the next comma, so a True in a later field is
  // ignored; if neither is found the comparison is npos < npos, which is false.
  out.fortran = f.find("True") < f.find(',');
  const std::string s = field("shape");
  const auto open = s.find('('), close = s.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    fail(path, "malformed .npy shape");
  }
  const std::string inner = s.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  // Splits the tuple on spaces and commas: "(2, 3072)" gives 2 and 3072, "(5,)" gives 5, and "()"
  // gives an empty shape.
  while (pos < inner.size()) {
    while (pos < inner.size() && (inner[pos] == ' ' || inner[pos] == ',')) ++pos;
    if (pos >= inner.size()) break;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(inner.c_str() + pos, &end, 10);
    // Rejects text with no digits, values out of range (ERANGE), and a leading minus, which
    // strtoull would otherwise accept and wrap.
    if (end == inner.c_str() + pos || errno != 0 || inner[pos] == '-') {
      fail(path, "malformed .npy shape");
    }
    out.shape.push_back(static_cast<std::size_t>(v));
    pos = static_cast<std::size_t>(end - inner.c_str());
  }
  return out;
}

// Copies the m.rows x m.cols floats at `offset`, after checking that the
// file holds them; `claim` names what gave the size ("the shape (2, 3072)").
void copyFloats(const std::string& path, const std::vector<char>& b, std::size_t offset,
                const std::string& claim, Matrix& m) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // held is the number of bytes after offset, or 0 when offset lies past the end.
  const std::size_t held = offset > b.size() ? 0 : b.size() - offset;
  // Checks that rows*cols*4 fits in size_t by dividing max twice, without multiplying; zero
  // columns means zero bytes.
  const bool fits = m.cols == 0 || m.rows <= max / m.cols / sizeof(float);
  // Short-circuiting means the multiplication runs only once fits is known true.
  if (!fits || m.rows * m.cols * sizeof(float) > held) {
    fail(path, claim + " needs more bytes than the file holds (" + std::to_string(held) +
                   " bytes of data)");
  }
  const std::size_t count = m.rows * m.cols;
  m.values.resize(count);
  // The copy is skipped for an empty matrix, whose data() may be null.
  if (count > 0) std::memcpy(m.values.data(), b.data() + offset, count * sizeof(float));
}

// Refuses a path that cannot be opened or is not a regular file, with the
// same messages as readFile, before its name is looked at.
void requireRegular(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw FileError("cannot open '" + path + "': " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
}

}  // namespace

std::string extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "dir.v/file" gives "". "a.tar.npy"
  // gives ".npy".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::vector<char> readFile(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hang the open;
  // anything but a regular file is refused before a byte is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("cannot open '" + path + "': " + std::strerror(errno));
  // Closes the descriptor on every exit, including throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw FileError("cannot examine '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  // The size is taken once; reading stops there, so bytes appended later are ignored.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::vector<char> bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read '" + path + "': " + std::strerror(errno));
    if (n == 0) break;  // the file shrank: parse what it holds
    got += static_cast<std::size_t>(n);
  }
  // Trims the buffer to what was actually read, for a file that shrank.
  bytes.resize(got);
  return bytes;
}

namespace {

// Refuses vectors of `got` components where `dim` are wanted (any positive
// number when `dim` is 0).
void checkDimension(const std::string& path, std::size_t got, std::size_t dim,
                    const std::string& where = "") {
  // A dimension of 0 is always refused. where is inserted after the number, as in "dimension 0
  // (record 0)".
  if (got == 0 || (dim != 0 && got != dim)) {
    fail(path, "holds vectors of dimension " + std::to_string(got) + where +
                   (dim == 0 ? "" : ", not " + std::to_string(dim)));
  }
}

}  // namespace

Matrix readVectors(const std::string& path, std::size_t dim) {
  // Runs before the extension check, so a missing file reports the open error rather than an
  // unknown type.
  requireRegular(path);
  const std::string ext = extension(path);
  if (ext != ".npy" && ext != ".fbin" && ext != ".fvecs") {
    fail(path, "unknown vector file type (use .npy, .fvecs or .fbin)");
  }
  const std::vector<char> b = readFile(path);
  Matrix m;
  if (ext == ".npy") {
    const NpyHeader h = parseNpy(b, path);
    // Only little-endian float32 is accepted.
    if (h.descr != "<f4") fail(path, "expected float32 (<f4) data, got " + h.descr);
    if (h.fortran) fail(path, "Fortran-ordered arrays are not supported");
    // A 1-D array is read as a single vector.
    if (h.shape.size() == 1) {
      m.rows = 1, m.cols = h.shape[0];
    } else if (h.shape.size() == 2) {
      m.rows = h.shape[0], m.cols = h.shape[1];
    } else {
      fail(path, "expected a 1-D or 2-D array");
    }
    // The dimension is checked before the byte count, so a mismatch is reported first.
    checkDimension(path, m.cols, dim);
    copyFloats(path, b, h.offset,
               "the shape (" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")", m);
  } else if (ext == ".fbin") {
    if (b.size() < 8) fail(path, "truncated .fbin header");
    std::uint32_t n, d;
    // The count and dimension are copied in host byte order.
    std::memcpy(&n, b.data(), 4);
    std::memcpy(&d, b.data() + 4, 4);
    m.rows = n, m.cols = d;
    checkDimension(path, m.cols, dim);
    copyFloats(path, b, 8, "the count " + std::to_string(m.rows), m);
  } else {
    // With dim 0 the dimension comes from the first record. A negative value maps to 0 so that
    // checkDimension refuses it. An empty file leaves a 0 x 0 matrix.
    if (dim == 0 && b.size() >= 4) {
      std::int32_t first;
      std::memcpy(&first, b.data(), 4);
      checkDimension(path, first < 0 ? 0 : std::size_t(first), 0, " (record 0)");
      dim = std::size_t(first);
    }
    // Each record is an i32 followed by dim floats; dim 128 gives 516 bytes.
    const std::size_t record = 4 + dim * sizeof(float);
    std::size_t pos = 0;
    m.cols = dim;
    // Reserves space for the whole records the file can hold.
    m.values.reserve(b.size() / record * dim);
    while (pos < b.size()) {
      std::int32_t d;
      if (b.size() - pos < 4) fail(path, "truncated record " + std::to_string(m.rows));
      std::memcpy(&d, b.data() + pos, 4);
      // Every record's leading i32 must equal dim, not only the first one.
      if (d < 0 || std::size_t(d) != dim) {
        fail(path, "holds vectors of dimension " + std::to_string(d) + " (record " +
                       std::to_string(m.rows) + "), not " + std::to_string(dim));
      }
      if (b.size() - pos < record) fail(path, "truncated record " + std::to_string(m.rows));
      const std::size_t at = m.values.size();
      m.values.resize(at + dim);
      std::memcpy(m.values.data() + at, b.data() + pos + 4, dim * sizeof(float));
      pos += record;
      ++m.rows;
    }
  }
  return m;
}

namespace {

// The ids of a 1-D int64 or uint64 .npy file; `expected` ids unless it is
// SIZE_MAX (any number).
std::vector<std::uint64_t> readIdFile(const std::string& path, std::size_t expected) {
  const std::vector<char> b = readFile(path);
  const NpyHeader h = parseNpy(b, path);
  // A signed id has the same bits as the unsigned one whenever it is non-negative, so both are
  // copied as uint64.
  const bool is_signed = h.descr == "<i8";
  if (h.descr != "<u8" && !is_signed) fail(path, "ids must be int64 or uint64");
  // SIZE_MAX means any count, taken from the 1-D shape.
  if (expected == SIZE_MAX) {
    if (h.shape.size() != 1) fail(path, "expected a one-dimensional array of ids");
    expected = h.shape[0];
  } else if (h.shape.size() != 1 || h.shape[0] != expected) {
    fail(path, "expected " + std::to_string(expected) + " ids");
  }
  const std::size_t bytes = product(path, expected, 8);
  // parseNpy guarantees offset <= size, so this subtraction cannot wrap.
  if (b.size() - h.offset < bytes) fail(path, "truncated data");
  std::vector<std::uint64_t> ids(expected);
  if (expected > 0) std::memcpy(ids.data(), b.data() + h.offset, bytes);
  if (is_signed) {
    for (std::size_t i = 0; i < expected; ++i) {
      // Reinterprets the copied bits as int64 to find negative ids.
      if (static_cast<std::int64_t>(ids[i]) < 0) {
        fail(path, "id " + std::to_string(static_cast<std::int64_t>(ids[i])) + " at position " +
                       std::to_string(i) + " is negative");
      }
    }
  }
  return ids;
}

}  // namespace

std::vector<std::uint64_t> readIds(const std::string& path, std::size_t expected) {
  return readIdFile(path, expected);
}

std::vector<std::uint64_t> readIdList(const std::string& path) { return readIdFile(path, SIZE_MAX); }

void writeNpy(const std::string& path, const char* descr, const void* data, std::size_t rows,
              std::size_t cols, std::size_t item) {
  std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // Computed before opening, so an overflow fails without creating the file.
  const std::size_t bytes = product(path, product(path, rows, cols), item);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw FileError("cannot write '" + path + "': " + std::strerror(errno));
  // The header length is written as 2 little-endian bytes, as version 1 requires.
  const unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                                static_cast<unsigned char>(header.size() >> 8)};
  // The chain stops at the first failed write. fflush pushes out buffered data so that write
  // errors surface here.
  const bool written = std::fwrite("\x93NUMPY\x01\x00", 1, 8, out) == 8 &&
                       std::fwrite(len, 1, 2, out) == 2 &&
                       std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                       (bytes == 0 || std::fwrite(data, 1, bytes, out) == bytes) &&
                       std::fflush(out) == 0;
  // errno is saved before fclose can change it.
  const int error = written ? 0 : errno;
  if (std::fclose(out) != 0 || !written) {
    // Prefers the write error, or else reports fclose's own errno.
    throw FileError("cannot write '" + path + "': " + std::strerror(error != 0 ? error : errno));
  }
}

}  // namespace vectorfiles
