// Prints golden_values.h: run it after a deliberate change of the format or
// of the arithmetic, and say in the commit why the pinned values moved.
//
//   build/tests/golden/golden_regenerate > tests/golden/golden_values.h
#include <cinttypes>
#include <cstdio>

#include "golden_scenario.h"

// Prints a C++ header of pinned constants on standard output, computed from the scenarios in
// golden_scenario.h. It first collects every digest: the generator streams, the rotations, the
// fixed build and its compaction on one index, then the same build on a structured-rotation index
// and on the 784- and 100-component layouts. Each index is destroyed once its digests are taken.
// Printing starts only after all of that, so a failed allocation ends the run before any partial
// header is written. The exit status tells whether the reloaded indexes and the compacted one
// answered as expected.
int main() {
  auto zero = korvane::RandomRotation::init(0);
  korvane_index* h = korvane_index_create(40, 42);
  if (!zero || h == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  const std::vector<std::uint8_t> levels = golden::firstLevels();
  std::size_t raised = 0;
  // raised counts the levels above zero; for levels {0, 2, 0, 1} it would be 2.
  for (std::uint8_t l : levels) raised += l > 0;
  // The seed-42 rotation digest is taken from the index itself before build adds anything, so
  // c_rotation_seed42 pins the matrix this index actually uses.
  const std::uint64_t rotation42 = golden::rotationDigest(h->index.rotation().dense());
  const golden::BuildDigests b = golden::build(h, 1);
  // compactBuild compacts and then grows the index that build left in h. It must therefore run
  // after build and before korvane_index_destroy, and its digests depend on every step of the
  // build.
  const golden::CompactDigests c = golden::compactBuild(h, 1);
  korvane_index_destroy(h);
  korvane_index* st = golden::createStructured();
  if (st == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  // The structured-rotation index goes through the same fixed build, again with batch calls on one
  // thread, and yields the c_structured_ values.
  const golden::BuildDigests sb = golden::build(st, 1);
  korvane_index_destroy(st);
  korvane_index* l2 = golden::createEuclidean784();
  korvane_index* cos = golden::createCosine100();
  if (l2 == nullptr || cos == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  // The dimension is passed on so that build draws vectors and queries of 784 and 100 components,
  // matching the options these indexes were created with.
  const golden::BuildDigests lb = golden::build(l2, 1, 784);
  const golden::BuildDigests cb = golden::build(cos, 1, 100);
  korvane_index_destroy(l2);
  korvane_index_destroy(cos);

  // Everything goes to standard output, so the header is produced by redirecting it as the usage
  // line shows; any other print to stdout would land in the file.
  std::printf(
      "// Pinned results of golden_scenario.h, printed by golden_regenerate.cc. Do not\n"
      "// edit by hand: a mismatch means the library now computes something\n"
      "// else, see golden_test.cc.\n"
      "#pragma once\n\n"
      "#include <cstdint>\n\n"
      "namespace golden {\n\n");
  // The seed-0 digest comes from the standalone rotation made at the start, while seed 42 comes
  // from the index's own rotation.
  std::printf("inline constexpr std::uint64_t c_rotation_seed0 = 0x%016" PRIx64 ";\n",
              golden::rotationDigest(*zero));
  std::printf("inline constexpr std::uint64_t c_rotation_seed42 = 0x%016" PRIx64 ";\n", rotation42);
  std::printf("inline constexpr std::uint64_t c_uniform_seed42 = 0x%016" PRIx64 ";\n",
              golden::uniformDigest());
  std::printf("inline constexpr std::uint64_t c_normal_seed42 = 0x%016" PRIx64 ";\n",
              golden::normalDigest());
  std::printf("inline constexpr std::uint64_t c_first_levels = 0x%016" PRIx64 ";\n",
              golden::hashBytes(levels.data(), levels.size()));
  std::printf("inline constexpr std::size_t c_first_levels_raised = %zu;\n", raised);
  std::printf("inline constexpr std::uint64_t c_saved_bytes = %" PRIu64 ";\n", b.saved.bytes);
  std::printf("inline constexpr std::uint64_t c_saved_file = 0x%016" PRIx64 ";\n", b.saved.hash);
  std::printf("inline constexpr std::uint64_t c_reloaded_bytes = %" PRIu64 ";\n", b.reloaded.bytes);
  std::printf("inline constexpr std::uint64_t c_reloaded_file = 0x%016" PRIx64 ";\n",
              b.reloaded.hash);
  std::printf("inline constexpr std::uint64_t c_search = 0x%016" PRIx64 ";\n", b.search);
  std::printf("inline constexpr std::uint64_t c_filtered = 0x%016" PRIx64 ";\n", b.filtered);
  std::printf("inline constexpr std::uint64_t c_batch = 0x%016" PRIx64 ";\n", b.batch);
  std::printf("inline constexpr std::uint64_t c_compacted_bytes = %" PRIu64 ";\n",
              c.compacted.bytes);
  std::printf("inline constexpr std::uint64_t c_compacted_file = 0x%016" PRIx64 ";\n",
              c.compacted.hash);
  std::printf("inline constexpr std::uint64_t c_compacted_search = 0x%016" PRIx64 ";\n", c.search);
  std::printf("inline constexpr std::uint64_t c_compacted_batch = 0x%016" PRIx64 ";\n", c.batch);
  std::printf("inline constexpr std::uint64_t c_compacted_grown_bytes = %" PRIu64 ";\n",
              c.grown.bytes);
  std::printf("inline constexpr std::uint64_t c_compacted_grown_file = 0x%016" PRIx64 ";\n",
              c.grown.hash);
  // The structured rotation digests come directly from StructuredRotation with the given seeds and
  // rounds, independent of any index.
  std::printf("inline constexpr std::uint64_t c_structured_seed0 = 0x%016" PRIx64 ";\n",
              golden::structuredDigest(0, korvane::StructuredRotation::c_default_rounds));
  std::printf("inline constexpr std::uint64_t c_structured_seed42_rounds5 = 0x%016" PRIx64 ";\n",
              golden::structuredDigest(42, 5));
  std::printf("inline constexpr std::uint64_t c_structured_saved_bytes = %" PRIu64 ";\n",
              sb.saved.bytes);
  std::printf("inline constexpr std::uint64_t c_structured_saved_file = 0x%016" PRIx64 ";\n",
              sb.saved.hash);
  std::printf("inline constexpr std::uint64_t c_structured_reloaded_bytes = %" PRIu64 ";\n",
              sb.reloaded.bytes);
  std::printf("inline constexpr std::uint64_t c_structured_reloaded_file = 0x%016" PRIx64 ";\n",
              sb.reloaded.hash);
  std::printf("inline constexpr std::uint64_t c_structured_search = 0x%016" PRIx64 ";\n",
              sb.search);
  std::printf("inline constexpr std::uint64_t c_structured_filtered = 0x%016" PRIx64 ";\n",
              sb.filtered);
  std::printf("inline constexpr std::uint64_t c_structured_batch = 0x%016" PRIx64 ";\n", sb.batch);
  // Each layout's name becomes part of the identifiers, so the first pass of the loop prints
  // c_l2_784_saved_bytes and so on.
  const std::pair<const char*, const golden::BuildDigests*> layouts[] = {{"l2_784", &lb},
                                                                         {"cosine_100", &cb}};
  for (const auto& [name, d] : layouts) {
    std::printf("inline constexpr std::uint64_t c_%s_saved_bytes = %" PRIu64 ";\n", name,
                d->saved.bytes);
    std::printf("inline constexpr std::uint64_t c_%s_saved_file = 0x%016" PRIx64 ";\n", name,
                d->saved.hash);
    std::printf("inline constexpr std::uint64_t c_%s_reloaded_bytes = %" PRIu64 ";\n", name,
                d->reloaded.bytes);
    std::printf("inline constexpr std::uint64_t c_%s_reloaded_file = 0x%016" PRIx64 ";\n", name,
                d->reloaded.hash);
    std::printf("inline constexpr std::uint64_t c_%s_search = 0x%016" PRIx64 ";\n", name,
                d->search);
    std::printf("inline constexpr std::uint64_t c_%s_filtered = 0x%016" PRIx64 ";\n", name,
                d->filtered);
    std::printf("inline constexpr std::uint64_t c_%s_batch = 0x%016" PRIx64 ";\n", name,
                d->batch);
  }
  std::printf("\n}  // namespace golden\n");
  // The header is printed even when a check fails. The status is 1 if any of the four builds'
  // reloaded index answered differently from the saved one, or if the compacted index's filtered
  // digest differs from the uncompacted one, so a script can reject the output.
  return b.reload_answers_same && c.filtered == b.filtered && sb.reload_answers_same &&
                 lb.reload_answers_same && cb.reload_answers_same
             ? 0
             : 1;
}
