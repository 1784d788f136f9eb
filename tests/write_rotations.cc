// write_rotations DIR SEED...: writes the rotation RandomRotation::init
// draws for each SEED to DIR/rotation-SEED.f32 (support/rotation.h), by way
// of a temporary file renamed into place, so that a reader never sees part
// of one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codes/rotation.h"
#include "support/rotation.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_rotations DIR SEED...\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long seed = std::strtoull(argv[i], &end, 10);
    if (errno != 0 || end == argv[i] || *end != '\0') {
      std::fprintf(stderr, "write_rotations: not a seed: %s\n", argv[i]);
      return 2;
    }
    auto rotation = korvane::RandomRotation::init(seed);
    if (!rotation) {
      std::fprintf(stderr, "write_rotations: cannot draw the rotation of seed %llu\n", seed);
      return 1;
    }
    const std::string path = dir + "/" + testsupport::rotationFileName(seed);
    const std::string partial = path + ".partial";
    const auto rows = rotation->rows();
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    const bool written = f != nullptr &&
                         std::fwrite(rows.data(), sizeof(float), rows.size(), f) == rows.size();
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "write_rotations: cannot write %s: %s\n", path.c_str(),
                   std::strerror(errno));
      std::remove(partial.c_str());
      return 1;
    }
  }
  return 0;
}
