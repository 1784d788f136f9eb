// Determinism pinned to fixed values. The other tests compare the library
// with itself (blocked with row-by-row, vector with scalar, batch with
// single); these compare it with answers computed once and written down, so
// that a change of any generator output, rotation bit, payload, rerank code,
// graph edge, tie rule, file byte or result score fails here.
//
// A mismatch means the library now computes something else for the same
// seed and the same calls. Files written before the change would still load,
// but indexes built from now on differ. If that is intended (a deliberate
// change of the format or of the arithmetic), regenerate the values with
//   build/tests/golden/golden_regenerate > tests/golden/golden_values.h
// and say in the commit why they moved. Otherwise it is a bug.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "golden_scenario.h"
#include "golden_values.h"

namespace golden {
namespace {

using korvane::RandomRotation;

// ---- the library's own streams, pinned ----

TEST(PinnedStreams, UniformsNormalsAndLevels) {
  EXPECT_EQ(uniformDigest(), c_uniform_seed42) << "uniformDouble changed";
  EXPECT_EQ(normalDigest(), c_normal_seed42) << "standardNormal changed";
  const std::vector<std::uint8_t> levels = firstLevels();
  std::size_t raised = 0;
  for (std::uint8_t l : levels) raised += l > 0;
  EXPECT_EQ(raised, c_first_levels_raised);
  EXPECT_EQ(hashBytes(levels.data(), levels.size()), c_first_levels) << "level drawing changed";
  // The level factor is the double nearest -0.28853900817779266 (-1/ln 32).
  EXPECT_EQ(std::bit_cast<std::uint64_t>(korvane::c_level_factor), 0xbfd2776c50ef9bfeULL);
}

// ---- rotations, full size ----

TEST(PinnedRotation, Seed0BlockedEqualsRowByRowAndThePinnedDigest) {
  auto blocked = RandomRotation::init(0);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(rotationDigest(*blocked), c_rotation_seed0) << "the matrix of seed 0 changed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the row-by-row definition takes minutes under a sanitizer; the optimised "
                  "build compares it";
#else
  auto plain = RandomRotation::initRowByRow(0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::memcmp(blocked->rows().data(), plain->rows().data(), blocked->rows().size_bytes()),
            0)
      << "the blocked schedule no longer equals the definition";
#endif
}

// ---- a fixed build, its files and its answers ----

class PinnedBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle = korvane_index_create(40, 42);
    ASSERT_NE(handle, nullptr);
  }
  static void TearDownTestSuite() { korvane_index_destroy(handle); }
  static korvane_index* handle;
};
korvane_index* PinnedBuild::handle = nullptr;

TEST_F(PinnedBuild, RotationOfSeed42) {
  EXPECT_EQ(rotationDigest(handle->index.rotation().dense()), c_rotation_seed42);
}

TEST_F(PinnedBuild, FilesAndAnswersAreThePinnedOnesForEveryThreadCount) {
  // The first build runs on the created index; the others on indexes with
  // a copy of its rotation, which is what create makes.
  const RandomRotation& rotation = handle->index.rotation().dense();
  for (std::size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    korvane_index* h =
        threads == 1 ? handle
                     : new korvane_index{testsupport::emptyIndex(rotation,
                                                                 korvane::RerankStore::sq8, 40), {}};
    const BuildDigests d = build(h, threads);
    const CompactDigests c = compactBuild(h, threads);
    if (h != handle) korvane_index_destroy(h);
    EXPECT_EQ(d.saved.bytes, c_saved_bytes);
    EXPECT_EQ(d.saved.hash, c_saved_file) << "the saved file is not the pinned one";
    EXPECT_EQ(d.reloaded.bytes, c_reloaded_bytes);
    EXPECT_EQ(d.reloaded.hash, c_reloaded_file)
        << "the file saved after reloading and adding is not the pinned one";
    EXPECT_EQ(d.search, c_search) << "korvane_search answers changed";
    EXPECT_EQ(d.filtered, c_filtered) << "korvane_search_filtered answers changed";
    EXPECT_EQ(d.batch, c_batch) << "korvane_search_batch answers changed";
    EXPECT_TRUE(d.reload_answers_same) << "the loaded index answers differently";
    EXPECT_EQ(c.compacted.bytes, c_compacted_bytes);
    EXPECT_EQ(c.compacted.hash, c_compacted_file) << "the compacted file is not the pinned one";
    EXPECT_EQ(c.search, c_compacted_search) << "answers after compaction changed";
    EXPECT_EQ(c.batch, c_compacted_batch) << "batch answers after compaction changed";
    EXPECT_EQ(c.filtered, c_filtered) << "compaction changed exhaustive answers";
    EXPECT_EQ(c.grown.bytes, c_compacted_grown_bytes);
    EXPECT_EQ(c.grown.hash, c_compacted_grown_file)
        << "the file saved after compacting and adding is not the pinned one";
  }
}

// ---- the structured rotation: its outputs, and the same build under it ----

TEST(PinnedStructured, OutputsForFixedInputsAndSeeds) {
  EXPECT_EQ(structuredDigest(0, korvane::StructuredRotation::c_default_rounds),
            c_structured_seed0)
      << "the structured rotation of seed 0 computes something else";
  EXPECT_EQ(structuredDigest(42, 5), c_structured_seed42_rounds5)
      << "the five-round structured rotation of seed 42 computes something else";
}

TEST(PinnedStructured, FilesAndAnswersAreThePinnedOnesForEveryThreadCount) {
  for (std::size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    korvane_index* h = createStructured();
    ASSERT_NE(h, nullptr);
    const BuildDigests d = build(h, threads);
    korvane_index_destroy(h);
    EXPECT_EQ(d.saved.bytes, c_structured_saved_bytes);
    EXPECT_EQ(d.saved.hash, c_structured_saved_file) << "the saved file is not the pinned one";
    EXPECT_EQ(d.reloaded.bytes, c_structured_reloaded_bytes);
    EXPECT_EQ(d.reloaded.hash, c_structured_reloaded_file)
        << "the file saved after reloading and adding is not the pinned one";
    EXPECT_EQ(d.search, c_structured_search) << "korvane_search answers changed";
    EXPECT_EQ(d.filtered, c_structured_filtered) << "korvane_search_filtered answers changed";
    EXPECT_EQ(d.batch, c_structured_batch) << "korvane_search_batch answers changed";
    EXPECT_TRUE(d.reload_answers_same) << "the loaded index answers differently";
  }
}

// ---- the tagged layout with every setting it records: frozen ----

struct Setting {
  const char* name;
  korvane_index* (*create)();
  std::size_t dim;
  std::uint64_t saved_bytes, saved_file, reloaded_bytes, reloaded_file, search, filtered, batch;
};

TEST(PinnedLayout, FilesAndAnswersOfEverySettingAreThePinnedOnes) {
  const Setting settings[] = {
      {"784 components, l2, learnt centre, sq8", createEuclidean784, 784, c_l2_784_saved_bytes,
       c_l2_784_saved_file, c_l2_784_reloaded_bytes, c_l2_784_reloaded_file, c_l2_784_search,
       c_l2_784_filtered, c_l2_784_batch},
      {"100 components, cosine, dense, fp32", createCosine100, 100, c_cosine_100_saved_bytes,
       c_cosine_100_saved_file, c_cosine_100_reloaded_bytes, c_cosine_100_reloaded_file,
       c_cosine_100_search, c_cosine_100_filtered, c_cosine_100_batch},
  };
  for (const Setting& s : settings) {
    for (std::size_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << s.name << ", " << threads << " threads");
      korvane_index* h = s.create();
      ASSERT_NE(h, nullptr);
      const BuildDigests d = build(h, threads, s.dim);
      korvane_index_destroy(h);
      EXPECT_EQ(d.saved.bytes, s.saved_bytes);
      EXPECT_EQ(d.saved.hash, s.saved_file) << "the saved file is not the pinned one";
      EXPECT_EQ(d.reloaded.bytes, s.reloaded_bytes);
      EXPECT_EQ(d.reloaded.hash, s.reloaded_file)
          << "the file saved after reloading and adding is not the pinned one";
      EXPECT_EQ(d.search, s.search) << "korvane_search answers changed";
      EXPECT_EQ(d.filtered, s.filtered) << "korvane_search_filtered answers changed";
      EXPECT_EQ(d.batch, s.batch) << "korvane_search_batch answers changed";
      EXPECT_TRUE(d.reload_answers_same) << "the loaded index answers differently";
    }
  }
}

}  // namespace
}  // namespace golden
