// The rotations tests build their indexes around. Drawing one (a 3072 x
// 3072 orthonormalisation) costs about a second optimised and several times
// that under the sanitizers, so the build draws the rotations of the seeds
// in tests/CMakeLists.txt once (write_rotations.cc; again whenever the
// library changes) and a test program reads their rows from rotationDir()
// instead of drawing them. Where a file is missing (a seed the build does
// not draw) the rotation is drawn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "codes/rotation.h"
#include "util/buffer.h"
#include "util/constants.h"

namespace testsupport {

// The rotation korvane_index_create(_, c_shared_seed) draws, which tests
// share (sharedRotation).
inline constexpr std::uint64_t c_shared_seed = 11;

// The directory the build writes the rotations to (rotation_dir.cc, part of
// every test program).
const char* rotationDir() noexcept;

// The file the build writes for `seed`: the c_dim * c_dim rows as raw
// floats, nothing else.
inline std::string rotationFileName(std::uint64_t seed) {
  return "rotation-" + std::to_string(seed) + ".f32";
}

// The rows of `path`, or nothing when it is missing or not exactly one
// matrix long.
inline korvane::Buffer<float> readRotationRows(const std::string& path) {
  constexpr std::size_t c_count = korvane::c_dim * korvane::c_dim;
  korvane::Buffer<float> rows;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return rows;
  auto buf = korvane::Buffer<float>::make(c_count);
  if (buf && std::fread(buf->data(), sizeof(float), c_count, f) == c_count &&
      std::fgetc(f) == EOF) {
    rows = std::move(*buf);
  }
  std::fclose(f);
  return rows;
}

// RandomRotation::init(seed): the build's copy when there is one, drawn
// otherwise.
inline korvane::RandomRotation rotationFor(std::uint64_t seed) {
  auto rows = readRotationRows(std::string(rotationDir()) + "/" + rotationFileName(seed));
  if (rows.size() != 0) return korvane::RandomRotation::adopt(std::move(rows));
  auto drawn = korvane::RandomRotation::init(seed);
  if (!drawn) {
    std::fprintf(stderr, "cannot draw the rotation of seed %llu\n",
                 static_cast<unsigned long long>(seed));
    std::abort();
  }
  return std::move(*drawn);
}

// The shared rotation, read (or drawn) once per process.
inline const korvane::RandomRotation& sharedRotation() {
  static const korvane::RandomRotation r = rotationFor(c_shared_seed);
  return r;
}

// A copy of `rotation`, for an index that must own one.
inline korvane::RandomRotation copyOf(const korvane::RandomRotation& rotation) {
  return std::move(*korvane::RandomRotation::fromRows(rotation.rows().data()));
}

}  // namespace testsupport
