// Where the build wrote the shared rotations (support/rotation.h). Only this
// file is compiled with the build directory's path, so that the test
// programs' own compile commands do not depend on where the build is.
#include "support/rotation.h"

namespace testsupport {

const char* rotationDir() noexcept { return KORVANE_TEST_ROTATION_DIR; }

}  // namespace testsupport
