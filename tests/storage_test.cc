/*
 * Exercises the index's binary image: serialize and deserialize in memory, save and load through
 * files, the optional checksum trailer, and the C interface over them. Small indexes are assembled
 * from parts that share one pseudo-random matrix, and layoutOf recomputes where each section and
 * node record lies. The damage table can therefore patch exact fields of one shared image and
 * check which check refuses it. expectSameIndex compares two indexes field by field and bit for
 * bit, so every round trip and every file-versus-memory comparison runs through it. The file tests
 * inject write, fsync and allocation failures, and they use fork for the cases that block or kill.
 */
#include "api/storage.h"

#include <bit>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/c_api.h"
#include "support/file_bytes.h"
#include "support/failing_allocator.h"
#include "korvane.h"
#include "support/heap_usage.h"
#include "support/index_parts.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::writeFile;

// ---------------------------------------------------------------------------
// Fixtures: small indexes built from parts, so that each costs a copy of one
// matrix rather than an orthonormalisation. Storage does not care whether
// the matrix is orthonormal.

const RandomRotation& byteTestRotation() {
  // Built once on first use, because a dim × dim matrix is large. Each entry takes the top 24 bits
  // of a 64-bit draw, subtracts 2^23 and divides by 2^23, giving [−1, 1), then divides by 55; for
  // example, a draw whose top bits are 2^23 gives 0.
  static const RandomRotation r = [] {
    auto rows = std::move(*Buffer<float>::make(c_dim * c_dim));
    Xoshiro256pp rng = Xoshiro256pp::fromSeed(99);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] = static_cast<float>(static_cast<std::int64_t>(rng.next() >> 40) - (1 << 23)) /
                float(1 << 23) / 55.0f;
    }
    return RandomRotation::adopt(std::move(rows));
  }();
  return r;
}

// Describes an index for buildIndex to assemble. The size of levels is the vector count, and
// vector i gets internal id i and user id c_first_user_id + i.
struct Shape {
  std::vector<std::size_t> levels;  // one per vector: its graph level
  RerankStore store = RerankStore::sq8;
  bool calibrated = false;
  // False leaves the rerank store one record short of the payloads.
  bool complete_store = true;
  std::vector<std::uint64_t> deleted;  // user ids removed after building
  // Passed to RoutingGraph::init as the graph's build parameter; round trips check that it
  // survives.
  std::size_t ef = 32;
};

constexpr std::uint64_t c_first_user_id = 1000;

// Vectors are used as if already rotated: codes, payloads and rerank
// records come straight from them.
Index buildIndex(const Shape& shape) {
  const std::size_t n = shape.levels.size();
  // Clustered vectors give graph layers with full neighbour lists, which the damage table needs.
  const auto data = testdata::clustered(n, 3, 0, 5);
  IndexParts parts;
  parts.rotation = std::move(*RandomRotation::fromRows(byteTestRotation().rows().data()));
  parts.routing = RoutingGraph::init(shape.ef);
  parts.rerank_store = shape.store;
  // Calibration vectors repeat with periods 7 and 13 over the columns, so shift and scale are
  // non-constant but deterministic. Freezing them makes the image carry a calibration section,
  // which layoutOf accounts for.
  if (shape.calibrated) {
    parts.calib_shift.resize(c_dim);
    parts.calib_scale.resize(c_dim);
    for (std::size_t j = 0; j < c_dim; ++j) {
      parts.calib_shift[j] = 0.001f * float(j % 7);
      parts.calib_scale[j] = 0.01f + 0.0001f * float(j % 13);
    }
    parts.calib_frozen = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* x = data.data() + i * c_dim;
    // When not calibrated, the shift and scale vectors are empty and are passed as they are.
    EXPECT_TRUE(parts.payloads.append(
        c_first_user_id + i,
        TurboQuantPayload::encodeWithCalibration(0, x, parts.calib_shift, parts.calib_scale)
            .record()));
    EXPECT_TRUE(parts.routing.insertWithLevel(i, BitVector::fromF32(x), shape.levels[i]));
    // The break comes after the payload and the routing node but before the store record. The last
    // vector therefore has no rerank record, and a round trip expects such a store to be dropped
    // to none.
    if (!shape.complete_store && i + 1 == n) break;  // one record short
    if (shape.store == RerankStore::fp32) {
      parts.originals.insert(parts.originals.end(), x, x + c_dim);
    } else if (shape.store == RerankStore::sq8) {
      std::vector<std::int8_t> codes(c_dim);
      parts.sq8_scales.push_back(encodeSq8(x, codes.data()));
      parts.sq8_codes.insert(parts.sq8_codes.end(), codes.begin(), codes.end());
    }
  }
  Index index = std::move(*Index::assemble(std::move(parts)));
  for (std::uint64_t id : shape.deleted) {
    // Removing each listed user id must report true; these removals are what fill the deletion
    // section of the image.
    EXPECT_EQ(index.remove(id), (std::expected<bool, Error>(true)));
  }
  return index;
}

// 40 vectors: layer 0 all, layer 1 {0, 5, 12, 25}, layer 2 {0, 12}; entry 0.
// Enough nodes for full 32-entry neighbour lists in layer 0.
Shape layeredShape() {
  Shape s;
  s.levels.assign(40, 0);
  s.levels[0] = 2;
  s.levels[5] = 1;
  s.levels[12] = 2;
  s.levels[25] = 1;
  // User ids 1007 and 1008, that is internal ids 7 and 8, which are on layer 0 only.
  s.deleted = {c_first_user_id + 7, c_first_user_id + 8};
  return s;
}

// Empty labels cost 2 bytes each in the image, as layoutOf's label section of 2 × n shows.
std::vector<Label> noLabels(const Index& index) { return std::vector<Label>(index.payloadCount()); }

// The bytes save writes: the image and its trailer.
Bytes file(const Index& index) { return std::move(*serialize(index, noLabels(index))); }
// The image alone, as a writer that adds no trailer writes it: what the
// damage table and the layout offsets describe.
Bytes image(const Index& index) {
  Bytes b = file(index);
  // Cutting exactly c_trailer_bytes assumes serialize always ends with one trailer.
  b.resize(b.size() - c_trailer_bytes);
  return b;
}

// Offsets of the sections and records of an image, computed from the index.
struct Layout {
  std::size_t payloads = 0, store = 0, graph = 0, deletions = 0, labels = 0, end = 0;
  std::vector<std::size_t> layer;              // offset of each layer's node count
  std::vector<std::vector<std::size_t>> node;  // offset of each node record
};

// Walks the image in the writer's order, one field after another. It goes through the header, the
// calibration section when frozen, the rotation, then n payloads and, if present, n store records.
// Each layer follows as an 8-byte node count and then one record per node of c_node_bytes plus 8
// per edge, so a node with 3 edges takes c_node_bytes + 24. After the layers come the 8-byte
// deletion count with 8 bytes per id, and finally the 2 × n label bytes of empty labels.
Layout layoutOf(const Index& index) {
  Layout l;
  const std::size_t n = index.payloadCount();
  std::size_t p =
      c_header_bytes + (index.calibFrozen() ? c_calibration_bytes : 0) + c_rotation_bytes;
  l.payloads = p;
  p += n * c_payload_bytes;
  l.store = p;
  if (index.hasRerankStore()) {
    p += n * (index.rerankStore() == RerankStore::fp32 ? c_fp32_record_bytes : c_sq8_record_bytes);
  }
  l.graph = p;
  const RoutingGraph& g = index.routing();
  for (std::size_t k = 0; k < g.layerCount(); ++k) {
    l.layer.push_back(p);
    p += 8;
    l.node.emplace_back();
    // Node records follow the layer's slot order, so node[k][s] is the offset of slot s in layer
    // k.
    for (const NodeLinks& links : g.layer(k).links) {
      l.node.back().push_back(p);
      p += c_node_bytes + 8 * links.count;
    }
  }
  l.deletions = p;
  p += 8 + 8 * index.tombstones().count();
  l.labels = p;
  l.end = p + 2 * n;
  return l;
}

// Mutators.
void setByte(Bytes& b, std::size_t at, std::uint8_t v) { b.at(at) = v; }
void patchU32(Bytes& b, std::size_t at, std::uint32_t v) {
  // The ASSERT fails the test and returns from this helper only, so an out-of-range patch writes
  // nothing.
  ASSERT_LE(at + 4, b.size());
  std::memcpy(b.data() + at, &v, 4);
}
void patchU64(Bytes& b, std::size_t at, std::uint64_t v) {
  ASSERT_LE(at + 8, b.size());
  std::memcpy(b.data() + at, &v, 8);
}
// memcpy reads in host byte order with no alignment requirement; the offsets in the table are not
// 8-byte aligned.
std::uint64_t readU64(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
// Never grows the buffer: a length past the end leaves it unchanged.
void truncateAt(Bytes& b, std::size_t len) { b.resize(std::min(len, b.size())); }
void splice(Bytes& b, std::size_t at, std::size_t erase, const Bytes& insert) {
  b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + erase));
  b.insert(b.begin() + std::ptrdiff_t(at), insert.begin(), insert.end());
}
// Packs each value as its 8 host-order bytes, for splicing whole count and id sections into an
// image.
Bytes u64s(std::initializer_list<std::uint64_t> values) {
  Bytes out;
  for (std::uint64_t v : values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 8);
  }
  return out;
}

// Appends the trailer a writer ends a file with: the checksum of every byte
// before it.
void appendTrailer(Bytes& b) {
  // The layout is the magic, then the version at 4, the covered length at 8 and the checksum at
  // 16. The length is b.size() before the trailer is added, so it equals the trailer's own offset.
  std::array<std::uint8_t, c_trailer_bytes> t;
  std::memcpy(t.data(), trailer_magic.data(), trailer_magic.size());
  storeLe<std::uint32_t>(&t[4], c_trailer_version);
  storeLe<std::uint64_t>(&t[8], b.size());
  storeLe<std::uint64_t>(&t[16], Checksum::of(b));
  b.insert(b.end(), t.begin(), t.end());
}

// ---------------------------------------------------------------------------
// Files

using testsupport::TempDir;

Bytes readFile(const std::string& path) { return testsupport::readFileBytes(path); }


using testsupport::c_heap_noise;
using testsupport::heapInUse;

// ---------------------------------------------------------------------------
// Comparison of two indexes, field by field.

void expectSameIndex(const Index& a, const Index& b) {
  ASSERT_EQ(a.payloadCount(), b.payloadCount());
  for (std::size_t i = 0; i < a.payloadCount(); ++i) {
    EXPECT_EQ(a.payloads().id(i), b.payloads().id(i));
    // Only the first 3 × c_dim / 8 bytes of the record are compared byte for byte; the float
    // scalars are compared separately below.
    EXPECT_EQ(std::memcmp(a.payloads().record(i), b.payloads().record(i), 3 * c_dim / 8), 0);
    const PayloadScalars x = a.payloads().scalars(i);
    const PayloadScalars y = b.payloads().scalars(i);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.bias_scale),
              std::bit_cast<std::uint32_t>(y.bias_scale));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.bias_shift),
              std::bit_cast<std::uint32_t>(y.bias_shift));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.renorm_scalar),
              std::bit_cast<std::uint32_t>(y.renorm_scalar));
  }
  EXPECT_EQ(std::memcmp(a.rotation().rows().data(), b.rotation().rows().data(), c_rotation_bytes),
            0);
  EXPECT_EQ(a.calibFrozen(), b.calibFrozen());
  EXPECT_TRUE(std::ranges::equal(a.calibShift(), b.calibShift()));
  EXPECT_TRUE(std::ranges::equal(a.calibScale(), b.calibScale()));
  EXPECT_EQ(a.hasRerankStore(), b.hasRerankStore());
  if (a.hasRerankStore()) {
    EXPECT_EQ(a.rerankStore(), b.rerankStore());
    ASSERT_EQ(a.rerankRecordCount(), b.rerankRecordCount());
    for (std::size_t i = 0; i < a.rerankRecordCount(); ++i) {
      if (a.rerankStore() == RerankStore::fp32) {
        EXPECT_EQ(std::memcmp(a.original(i), b.original(i), a.width() * sizeof(float)), 0) << i;
      } else {
        EXPECT_EQ(std::memcmp(a.sq8().codes(i), b.sq8().codes(i), a.width()), 0) << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.sq8().scale(i)), std::bit_cast<std::uint32_t>(b.sq8().scale(i))) << i;
      }
    }
  }
  const RoutingGraph& ga = a.routing();
  const RoutingGraph& gb = b.routing();
  EXPECT_EQ(ga.nodeCount(), gb.nodeCount());
  EXPECT_EQ(ga.entryId(), gb.entryId());
  EXPECT_EQ(ga.efConstruction(), gb.efConstruction());
  ASSERT_EQ(ga.layerCount(), gb.layerCount());
  for (std::size_t l = 0; l < ga.layerCount(); ++l) {
    const Layer& la = ga.layer(l);
    const Layer& lb = gb.layer(l);
    ASSERT_EQ(la.size(), lb.size());
    EXPECT_EQ(la.dense, lb.dense);
    for (std::size_t s = 0; s < la.size(); ++s) {
      EXPECT_EQ(la.idAt(s), lb.idAt(s));
      EXPECT_TRUE(la.codeAt(s) == lb.codeAt(s));
      ASSERT_EQ(la.links[s].count, lb.links[s].count);
      EXPECT_TRUE(std::ranges::equal(la.links[s].neighbors(), lb.links[s].neighbors()));
      ASSERT_TRUE(lb.contains(la.idAt(s)));
      EXPECT_TRUE(lb.bitsOf(la.idAt(s)) == la.codeAt(s));
      EXPECT_EQ(lb.slotOf(la.idAt(s)), s);
    }
  }
  EXPECT_EQ(a.liveCount(), b.liveCount());
  for (std::size_t i = 0; i < a.payloadCount(); ++i) {
    EXPECT_EQ(a.isDeleted(i), b.isDeleted(i)) << i;
    const std::uint64_t user = a.payloads().id(i);
    // Deleted vectors must be unreachable by user id in both indexes, and live ones must map to
    // the same internal id.
    const auto ia = a.internalOf(user);
    const auto ib = b.internalOf(user);
    ASSERT_EQ(ia.has_value(), ib.has_value()) << i;
    if (ia) {
      EXPECT_EQ(*ia, *ib);
    }
  }
}

// ---------------------------------------------------------------------------
// The layered image shared by the damage table and the allocation sweeps.

class Damaged : public ::testing::Test {
 protected:
  // The layered index, its image (about 38 MB) and its layout are built once for the whole suite.
  // Every test reads them and works on copies, and TearDownTestSuite frees them in reverse order.
  static void SetUpTestSuite() {
    base_index_ = new Index(buildIndex(layeredShape()));
    base_ = new Bytes(image(*base_index_));
    layout_ = new Layout(layoutOf(*base_index_));
  }
  static void TearDownTestSuite() {
    delete layout_;
    delete base_;
    delete base_index_;
  }
  static Index* base_index_;
  static Bytes* base_;
  static Layout* layout_;
};
Index* Damaged::base_index_ = nullptr;
Bytes* Damaged::base_ = nullptr;
Layout* Damaged::layout_ = nullptr;

// Pins the facts the damage table's offsets rely on: three layers, layer 1 with id 5 in slot 1,
// layer 2 with id 12 in slot 1, entry 0, and a layer-0 node with c_max_edges neighbours. The size
// checks confirm that layoutOf ends exactly where the writer stops and that imageSize counts the
// trailer.
TEST_F(Damaged, BaseImageIsWhatTheTableAssumes) {
  const Index& ix = *base_index_;
  const RoutingGraph& g = ix.routing();
  ASSERT_EQ(g.layerCount(), 3u);
  EXPECT_EQ(g.layer(1).size(), 4u);
  EXPECT_EQ(g.layer(2).size(), 2u);
  EXPECT_EQ(g.entryId(), 0u);
  EXPECT_EQ(g.layer(2).idAt(1), 12u);
  EXPECT_EQ(g.layer(1).idAt(1), 5u);
  EXPECT_GT(g.layer(1).links[0].count, 0u);
  EXPECT_GE(g.layer(0).links[1].count, 2u);
  bool full = false;
  for (const NodeLinks& n : g.layer(0).links) full = full || n.count == c_max_edges;
  EXPECT_TRUE(full) << "some node must have 32 neighbours";
  EXPECT_EQ(base_->size(), layout_->end);
  EXPECT_EQ(base_->size() + c_trailer_bytes, imageSize(ix, noLabels(ix)));
}

// Returns slot 0 when no node is full; BaseImageIsWhatTheTableAssumes fails in that case, so the
// edge-count row then patches a node that is not full.
std::size_t fullNodeSlot(const Index& ix) {
  const Layer& l0 = ix.routing().layer(0);
  for (std::size_t s = 0; s < l0.size(); ++s) {
    if (l0.links[s].count == c_max_edges) return s;
  }
  return 0;
}

TEST_F(Damaged, EveryCheckRefusesItsDamage) {
  const Layout& L = *layout_;
  const std::size_t len = base_->size();
  const std::uint64_t n = base_index_->payloadCount();
  const std::size_t full = fullNodeSlot(*base_index_);
  // In a node record the user-visible id is at 0 and the routing code at 8; the edge count is the
  // 4 bytes just before the first neighbour.
  constexpr std::size_t c_edges = c_node_bytes;  // first neighbour of a record
  constexpr std::size_t c_edge_count = c_node_bytes - 4;

  struct Case {
    std::string name;
    std::function<void(Bytes&)> mutate;
    std::optional<Error> expected;  // nullopt: loads
    const char* reason = nullptr;   // the check that refuses it (every refused row)
  };
  const Error corrupt = Error::CorruptIndex;
  // The header offsets patched below are: dimension u32 at 4, max edges u32 at 8, routing bits u32
  // at 12, N u64 at 16, ef_construction u64 at 24, entry id u64 at 32, layer count u32 at 40, and
  // the store kind byte at 44.
  std::vector<Case> cases = {
      {"0 bytes", [](Bytes& b) { truncateAt(b, 0); }, corrupt, "the image ends inside a section"},
      {"1 byte", [](Bytes& b) { truncateAt(b, 1); }, corrupt, "the image ends inside a section"},
      {"3 bytes", [](Bytes& b) { truncateAt(b, 3); }, corrupt, "the image ends inside a section"},
      {"4 bytes of another magic",
       [](Bytes& b) {
         truncateAt(b, 4);
         setByte(b, 3, '4');
       },
       Error::NotATqIndex, "is not a korvane index file (wrong magic)"},
      {"wrong magic", [](Bytes& b) { setByte(b, 0, 'X'); }, Error::NotATqIndex,
       "is not a korvane index file (wrong magic)"},
      {"wrong dimension, nothing after it",
       [](Bytes& b) {
         patchU32(b, 4, 3071);
         truncateAt(b, 8);
       },
       Error::DimensionMismatch, "was made for another dimension"},
      {"ends inside max edges", [](Bytes& b) { truncateAt(b, 10); }, corrupt,
       "the image ends inside a section"},
      {"max edges 16", [](Bytes& b) { patchU32(b, 8, 16); }, Error::MaxEdgesMismatch,
       "was made for another graph degree"},
      {"routing bits 1024", [](Bytes& b) { patchU32(b, 12, 1024); }, Error::RoutingBitsMismatch,
       "was made for another routing-code width"},
      // N = 0 passes the header's bounds: only the calibration flag is missing.
      {"ends inside the header",
       [](Bytes& b) {
         patchU64(b, 16, 0);
         truncateAt(b, 45);
       },
       corrupt, "the image ends inside a section"},
      {"store kind 3", [](Bytes& b) { setByte(b, 44, 3); }, corrupt, "unknown rerank store"},
      {"N above the input's bound", [&](Bytes& b) { patchU64(b, 16, (len - 45) / 8 + 1); }, corrupt,
       "more vectors than the file can hold"},
      {"N within the bound but past the payloads",
       [&](Bytes& b) { patchU64(b, 16, (len - 45) / 8); }, corrupt,
       "the payloads run past the end"},
      {"N of 2^62", [](Bytes& b) { patchU64(b, 16, std::uint64_t{1} << 62); }, corrupt,
       "more vectors than the file can hold"},
      {"entry_id = N", [&](Bytes& b) { patchU64(b, 32, n); }, corrupt, "entry point out of range"},
      {"ends inside the rotation", [](Bytes& b) { truncateAt(b, c_header_bytes + 1000); }, corrupt,
       "the rotation runs past the end"},
      {"ends inside the payloads", [&](Bytes& b) { truncateAt(b, L.payloads + 1171); }, corrupt,
       "the payloads run past the end"},
      {"ends inside the rerank store", [&](Bytes& b) { truncateAt(b, L.store + 100); }, corrupt,
       "an array runs past the end"},
      {"store kind fp32 over sq8 data", [](Bytes& b) { setByte(b, 44, 1); }, corrupt,
       "an array runs past the end"},
      {"33 layers", [](Bytes& b) { patchU32(b, 40, 33); }, corrupt, "more than 32 layers"},
      {"2^32 - 1 layers", [](Bytes& b) { patchU32(b, 40, 0xFFFFFFFF); }, corrupt,
       "more than 32 layers"},
      {"layer node count above remaining / 396",
       [&](Bytes& b) { patchU64(b, L.layer[1], (len - L.layer[1] - 8) / 396 + 1); }, corrupt,
       "a layer runs past the end"},
      {"layer 0 count differs from N", [&](Bytes& b) { patchU64(b, L.layer[0], n - 1); }, corrupt,
       "layer 0 does not hold every vector"},
      // Bytes at the end give the larger count room, so that it is the
      // nesting that refuses it.
      {"layer 2 larger than layer 1",
       [&](Bytes& b) {
         patchU64(b, L.layer[2], 5);
         b.insert(b.end(), 4096, 0);
       },
       corrupt, "a layer is larger than the one below"},
      {"node id = N", [&](Bytes& b) { patchU64(b, L.node[1][0], n); }, corrupt,
       "node id out of range"},
      {"edge_count 33", [&](Bytes& b) { patchU32(b, L.node[0][full] + c_edge_count, 33); }, corrupt,
       "more than 32 edges"},
      {"edge_count 2^32 - 1",
       [&](Bytes& b) { patchU32(b, L.node[0][1] + c_edge_count, 0xFFFFFFFF); }, corrupt,
       "more than 32 edges"},
      {"neighbour = N", [&](Bytes& b) { patchU64(b, L.node[0][1] + c_edges, n); }, corrupt,
       "neighbour id out of range"},
      {"deleted_count above N", [&](Bytes& b) { patchU64(b, L.deletions, n + 1); }, corrupt,
       "more deletions than vectors"},
      {"deleted id = N", [&](Bytes& b) { patchU64(b, L.deletions + 8, n); }, corrupt,
       "deleted id out of range"},
      // The deletion list: ascending ids, as many as its count says.
      {"every deleted id 0",
       [&](Bytes& b) {
         patchU64(b, L.deletions + 8, 0);
         patchU64(b, L.deletions + 16, 0);
       },
       corrupt, "a deleted id is listed twice"},
      {"deleted ids in descending order",
       [&](Bytes& b) {
         const std::uint64_t first = readU64(b, L.deletions + 8);
         patchU64(b, L.deletions + 8, readU64(b, L.deletions + 16));
         patchU64(b, L.deletions + 16, first);
       },
       corrupt, "the deleted ids are not in ascending order"},
      // The extra id is read from the labels, empty ones: id 0 again.
      {"deleted_count one above the ids listed",
       [&](Bytes& b) { patchU64(b, L.deletions, readU64(b, L.deletions) + 1); }, corrupt,
       "the deleted ids are not in ascending order"},
      {"label section cut short", [&](Bytes& b) { truncateAt(b, L.end - 1); }, corrupt,
       "the labels run past the end"},
      {"label longer than the rest", [&](Bytes& b) { setByte(b, L.end - 2, 3); }, corrupt,
       "a label runs past the end"},
      // Graph invariants beyond the id bounds.
      {"layer 0 out of id order",
       [&](Bytes& b) {
         patchU64(b, L.node[0][1], 2);
         patchU64(b, L.node[0][2], 1);
       },
       corrupt, "layer 0 is not in id order"},
      {"neighbour not in its layer", [&](Bytes& b) { patchU64(b, L.node[1][0] + c_edges, 1); },
       corrupt, "a neighbour is not in its layer"},
      {"self-loop", [&](Bytes& b) { patchU64(b, L.node[0][1] + c_edges, 1); }, corrupt,
       "a node is its own neighbour"},
      {"neighbour listed twice",
       [&](Bytes& b) {
         patchU64(b, L.node[0][1] + c_edges + 8, readU64(b, L.node[0][1] + c_edges));
       },
       corrupt, "a neighbour is listed twice"},
      {"id twice in one layer", [&](Bytes& b) { patchU64(b, L.node[1][1], 0); }, corrupt,
       "a layer holds an id twice"},
      {"node of layer 2 missing from layer 1", [&](Bytes& b) { patchU64(b, L.node[2][1], 7); },
       corrupt, "a node is missing from the layer below"},
      {"entry_id not in the top layer", [](Bytes& b) { patchU64(b, 32, 5); }, corrupt,
       "the entry point is not in the top layer"},
      {"upper-layer code differs from layer 0",
       [&](Bytes& b) { setByte(b, L.node[1][1] + 8, b[L.node[1][1] + 8] ^ 1); }, corrupt,
       "a node's code differs from the layer below"},
      // The first payload's id is read as the node count of layer 0.
      {"layers but N = 0 claims nodes", [&](Bytes& b) { patchU64(b, 16, 0); }, corrupt,
       "a layer runs past the end"},
      {"two live vectors with one user id",
       [&](Bytes& b) { patchU64(b, L.payloads + c_payload_bytes, c_first_user_id); }, corrupt,
       "two live vectors share a user id"},
      // What follows the last section: nothing (a file from before
      // checksums) or exactly one trailer that covers everything before it.
      {"extra trailing bytes", [](Bytes& b) { b.insert(b.end(), 100, 0xAB); }, corrupt,
       "bytes after the last section are not a checksum trailer"},
      {"trailer magic flipped",
       [&](Bytes& b) {
         appendTrailer(b);
         b[len] ^= 0x01;
       },
       corrupt, "the checksum trailer's magic is wrong"},
      {"trailer length one short",
       [&](Bytes& b) {
         appendTrailer(b);
         patchU64(b, len + 8, len - 1);
       },
       corrupt, "the checksum trailer covers another length"},
      {"trailer length one long",
       [&](Bytes& b) {
         appendTrailer(b);
         patchU64(b, len + 8, len + 1);
       },
       corrupt, "the checksum trailer covers another length"},
      {"a rotation byte flipped and the last byte lost",
       [&](Bytes& b) {
         appendTrailer(b);
         b[c_header_bytes + 4 * 5000] ^= 0x40;
         b.pop_back();
       },
       corrupt, "the checksum trailer is cut short"},
      {"the last 4 KiB lost",
       [&](Bytes& b) {
         appendTrailer(b);
         truncateAt(b, b.size() - 4096);
       },
       corrupt, "the image ends inside a section"},
      {"bytes between the last section and the trailer",
       [&](Bytes& b) {
         b.insert(b.end(), 8, 0);
         appendTrailer(b);
       },
       corrupt, "bytes between the last section and the checksum trailer"},
      {"a byte after the trailer",
       [&](Bytes& b) {
         appendTrailer(b);
         b.push_back(0);
       },
       corrupt, "bytes after the last section are not a checksum trailer"},
      // Damage that still loads.
      {"unchanged (edge_count 32 included)", [](Bytes&) {}, std::nullopt},
      {"unchanged, with its trailer", [](Bytes& b) { appendTrailer(b); }, std::nullopt},
      {"one user id on a live and a deleted vector",
       [&](Bytes& b) { patchU64(b, L.payloads + 7 * c_payload_bytes, c_first_user_id); },
       std::nullopt},
      {"ef_construction 5", [](Bytes& b) { patchU64(b, 24, 5); }, std::nullopt},
      {"any code bits in layer 0", [&](Bytes& b) { setByte(b, L.node[0][3] + 8, 0x5A); },
       std::nullopt},
  };

  // Every cut from 1 to c_trailer_bytes − 1 leaves a partial trailer. A cut of the full trailer
  // would leave the bare image, which loads like the unchanged row.
  for (std::size_t cut = 1; cut < c_trailer_bytes; ++cut) {
    cases.push_back({"trailer cut by " + std::to_string(cut) + " bytes",
                     [cut](Bytes& b) {
                       appendTrailer(b);
                       truncateAt(b, b.size() - cut);
                     },
                     corrupt, "the checksum trailer is cut short"});
  }

  // Rows whose input is large are also run through the file reader only when named here: those
  // where the input ends early, where the trailer matters, or where the file reader reads the
  // input differently from the in-memory parse.
  std::set<std::string> via_file = {"ends inside the payloads",
                                    "ends inside the rerank store",
                                    "store kind fp32 over sq8 data",
                                    "layer node count above remaining / 396",
                                    "deleted id = N",
                                    "label section cut short",
                                    "label longer than the rest",
                                    "unchanged (edge_count 32 included)",
                                    "every deleted id 0",
                                    "extra trailing bytes",
                                    "trailer magic flipped",
                                    "trailer length one short",
                                    "a rotation byte flipped and the last byte lost",
                                    "the last 4 KiB lost",
                                    "bytes between the last section and the trailer",
                                    "unchanged, with its trailer",
                                    "trailer cut by 1 bytes",
                                    "trailer cut by 23 bytes"};
  TempDir dir;
  const std::string path = dir.file("damaged.korvane");
  Bytes b;  // reused: a fresh 38 MB copy per row would cost more than the parse
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // assign reuses b's capacity, so each row costs one copy and no new allocation.
    b.assign(base_->begin(), base_->end());
    c.mutate(b);
    FailureInfo why;
    auto loaded = deserialize(b, &why);
    if (c.expected) {
      // Turning a success into nullopt lets one comparison show an unexpected load as well as a
      // wrong error.
      EXPECT_EQ(loaded.has_value() ? std::nullopt : std::optional(loaded.error()), c.expected);
      // Which check refused matters: a later check that also says
      // CorruptIndex would hide the loss of this one.
      ASSERT_NE(c.reason, nullptr) << "every refused row names its check";
      EXPECT_STREQ(why.what, c.reason);
    } else {
      ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
      // A damaged image that loads must still give a graph that passes its own invariant check.
      EXPECT_TRUE(loaded->index.routing().checkInvariants());
    }
    // The file reader, through a small window so that records straddle its
    // refills, agrees with the in-memory parse: for every short input and
    // for the rows where the input ends or is read differently from a file.
    if (b.size() >= c_rotation_bytes && !via_file.contains(c.name)) continue;
    writeFile(path, b);
    FailureInfo file_why;
    // The smallest window makes node records and labels straddle refills of the reader's buffer.
    auto from_file = load(path.c_str(), Reader::c_min_window, &file_why);
    ASSERT_EQ(from_file.has_value(), loaded.has_value());
    if (!loaded) {
      EXPECT_EQ(from_file.error(), loaded.error());
      EXPECT_STREQ(file_why.what, c.reason);
    } else {
      expectSameIndex(loaded->index, from_file->index);
    }
  }
}

TEST_F(Damaged, AcceptedDamageLoadsAsStated) {
  const Layout& L = *layout_;
  {
    SCOPED_TRACE("ef_construction below 32 comes back as 32");
    Bytes b = *base_;
    patchU64(b, 24, 5);
    auto loaded = deserialize(b);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->index.routing().efConstruction(), 32u);
  }
  {
    SCOPED_TRACE("a longer deletion list in ascending order");
    Bytes b = *base_;
    // Replaces the whole deletion section with count 3 and ids 2, 4, 30. This drops the original 7
    // and 8, so the last check expects vector 7 to be live again.
    splice(b, L.deletions, L.labels - L.deletions, u64s({3, 2, 4, 30}));
    auto loaded = deserialize(b);
    ASSERT_TRUE(loaded);
    const Index& ix = loaded->index;
    EXPECT_EQ(ix.liveCount(), ix.payloadCount() - 3);
    EXPECT_EQ(ix.tombstones().count(), 3u);
    for (std::uint64_t i : {2, 4, 30}) {
      EXPECT_TRUE(ix.isDeleted(i));
      EXPECT_FALSE(ix.internalOf(c_first_user_id + i).has_value());
    }
    EXPECT_TRUE(ix.internalOf(c_first_user_id + 7).has_value());
  }
  {
    SCOPED_TRACE("an empty deletion list leaves the tombstones empty");
    Bytes b = *base_;
    // A count of 0 with no ids is the smallest valid deletion section.
    splice(b, L.deletions, L.labels - L.deletions, u64s({0}));
    auto loaded = deserialize(b);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->index.tombstones().count(), 0u);
    EXPECT_EQ(loaded->index.liveCount(), loaded->index.payloadCount());
  }
  {
    SCOPED_TRACE("a deleted vector's user id may repeat a live one");
    Bytes b = *base_;
    // Vector 7 is deleted in the base image, so giving it user id 1000 repeats vector 0's id only
    // among deleted vectors. The lookup must return the live vector 0.
    patchU64(b, L.payloads + 7 * c_payload_bytes, c_first_user_id);
    auto loaded = deserialize(b);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded->index.internalOf(c_first_user_id), 0u);
  }
}

TEST(AllocationFailure, AnywhereInDeserializeIsOutOfMemory) {
  // Small, but with every kind of allocation: upper layers, deletions,
  // labels.
  Shape shape;
  // Levels up to 2 give two upper layers; the one deletion and the one non-empty label cover the
  // other arrays the loader allocates.
  shape.levels = {0, 0, 1, 0, 2, 0};
  shape.deleted = {c_first_user_id + 1};
  const Index index = buildIndex(shape);
  const Bytes one = {7};
  std::vector<Label> labels(index.payloadCount());
  labels[2] = one;
  const Bytes b = std::move(*serialize(index, labels));
  const long points = failing_allocator::sweep(
      [&] {
        // Measured inside each run, so that a load which fails part way and leaks shows up as
        // growth beyond c_heap_noise.
        const std::size_t before = heapInUse();
        bool failed_cleanly;
        {
          auto loaded = deserialize(b);
          failed_cleanly = !loaded && loaded.error() == Error::OutOfMemory;
        }
        EXPECT_LE(heapInUse(), before + c_heap_noise) << "a failed load leaves nothing allocated";
        return failed_cleanly;
      },
      [](long n, bool failed_cleanly) { EXPECT_TRUE(failed_cleanly) << "allocation " << n; });
  // More than 20 swept points shows that the failures reached allocations beyond the first few
  // arrays.
  EXPECT_GT(points, 20);
  auto loaded = deserialize(b);
  ASSERT_TRUE(loaded);
  // Once allocation works again, the same bytes load and re-serialize identically, the one label
  // included.
  EXPECT_EQ(*serialize(loaded->index, loaded->labels), b);
}

TEST_F(Damaged, AllocationFailureInSerializeAndLoad) {
  const std::vector<Label> labels = noLabels(*base_index_);
  const long serialize_points = failing_allocator::sweep(
      [&] {
        auto bytes = serialize(*base_index_, labels);
        return !bytes && bytes.error() == Error::OutOfMemory;
      },
      [](long n, bool ok) { EXPECT_TRUE(ok) << "allocation " << n; });
  EXPECT_GE(serialize_points, 1);

  // Loading a file adds its reading window to what deserialize allocates;
  // the failure of that, of the first array after it and of a late one.
  TempDir dir;
  const std::string path = dir.file("index.korvane");
  writeFile(path, *base_);
  for (long n : {1, 2, 3, 20}) {
    SCOPED_TRACE(n);
    const std::size_t before = heapInUse();
    bool hit, out_of_memory;
    {
      failing_allocator::failNthAllocation(n);
      auto loaded = load(path.c_str());
      // The injector is no longer armed only if the nth allocation took place, so hit proves that
      // the failure struck inside load.
      hit = !failing_allocator::armed();
      failing_allocator::disarm();
      out_of_memory = loaded == std::unexpected(Error::OutOfMemory);
    }
    EXPECT_TRUE(hit);
    EXPECT_TRUE(out_of_memory);
    EXPECT_LE(heapInUse(), before + c_heap_noise);
  }
}

// ---------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, KeepsEveryFieldBitForBit) {
  // loaded_store is the store kind the image's byte at 44 must record, which need not be the kind
  // of store the index was built with.
  struct Case {
    const char* name;
    Shape shape;
    RerankStore loaded_store;
  };
  Shape fp32 = layeredShape();
  fp32.store = RerankStore::fp32;
  fp32.calibrated = true;
  fp32.ef = 77;
  Shape none = layeredShape();
  none.store = RerankStore::none;
  none.deleted = {};
  Shape incomplete = layeredShape();
  incomplete.complete_store = false;
  Shape tiny;
  tiny.levels = {0, 0, 1};
  tiny.deleted = {c_first_user_id, c_first_user_id + 1, c_first_user_id + 2};
  const std::vector<Case> cases = {
      {"sq8, deletions", layeredShape(), RerankStore::sq8},
      {"fp32, calibrated, ef 77", fp32, RerankStore::fp32},
      {"no store, nothing deleted", none, RerankStore::none},
      {"incomplete sq8 store is dropped", incomplete, RerankStore::none},
      {"everything deleted", tiny, RerankStore::sq8},
      {"empty", Shape{}, RerankStore::sq8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Index original = buildIndex(c.shape);
    // Labels of varied lengths, one empty.
    std::vector<Bytes> label_bytes;
    std::vector<Label> labels;
    for (std::size_t i = 0; i < original.payloadCount(); ++i) {
      // Vectors with i % 5 == 0 get empty labels; the others get 300 × (i % 3) + i bytes of value
      // i, so i = 7 gets 307 bytes of 7.
      label_bytes.emplace_back(i % 5 == 0 ? 0 : 300 * (i % 3) + i, std::uint8_t(i));
    }
    // The last label is 65535 bytes long, so the length field is tested at its largest value.
    if (!label_bytes.empty()) label_bytes.back().assign(65535, 0xEE);
    for (const Bytes& l : label_bytes) labels.emplace_back(l);

    auto bytes = serialize(original, labels);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), imageSize(original, labels));
    // The incomplete sq8 store is written as none, so the byte at 44 records what was kept, not
    // what was built.
    EXPECT_EQ((*bytes)[44], static_cast<std::uint8_t>(c.loaded_store));
    auto loaded = deserialize(*bytes);
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const Index& copy = loaded->index;
    expectSameIndex(original, copy);
    EXPECT_EQ(copy.rerankStore(), c.loaded_store);
    EXPECT_TRUE(copy.routing().checkInvariants());
    // The level generator comes back in its initial state and the build scratch is empty, so
    // neither is part of the image.
    EXPECT_EQ(copy.routing().levelRng().s, RoutingGraph::init(0).levelRng().s);
    EXPECT_EQ(copy.routing().buildScratch().visitedBits(), 0u);
    ASSERT_EQ(loaded->labels.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(loaded->labels[i], labels[i])) << i;
    }
    // Saving the loaded copy gives the same bytes, so the format is a fixed point of load and
    // save.
    auto again = serialize(copy, labels);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
  }
}

// What Index::init(32, seed) builds, with the shared matrix.
Index freshIndex() {
  // Assembled from parts with the shared matrix, so no new rotation has to be drawn.
  IndexParts parts;
  parts.rotation = std::move(*RandomRotation::fromRows(byteTestRotation().rows().data()));
  parts.routing = RoutingGraph::init(32);
  parts.rerank_store = RerankStore::sq8;
  return std::move(*Index::assemble(std::move(parts)));
}

// The exact header bytes of a fresh index; both the image and the C interface's saved file must
// begin with them.
const Bytes c_new_index_header = {
    0x54, 0x51, 0x58, 0x35, 0x00, 0x0C, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
    0,    0,    0,    0,    0,    0,    0,    0,    0x20, 0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x02, 0x00};

TEST(RoundTrip, NewIndexHeaderAndSize) {
  const Bytes bytes = image(freshIndex());
  // With no vectors, no layers, no calibration and no labels, the image is the header, the
  // rotation and the 8-byte empty deletion count.
  EXPECT_EQ(bytes.size(), 37'748'790u);
  EXPECT_EQ(file(freshIndex()).size(), 37'748'790u + c_trailer_bytes);
  ASSERT_EQ(c_new_index_header.size(), c_header_bytes);
  EXPECT_TRUE(std::equal(c_new_index_header.begin(), c_new_index_header.end(), bytes.begin()));

  // Loads back empty with any entry_id.
  Bytes other_entry = bytes;
  // With no layers, no check looks at the entry id, so any value loads.
  patchU64(other_entry, 32, 0xDEADBEEF);
  for (const Bytes* b : std::initializer_list<const Bytes*>{&bytes, &other_entry}) {
    auto loaded = deserialize(*b);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->index.payloadCount(), 0u);
    EXPECT_EQ(loaded->index.routing().layerCount(), 0u);
    EXPECT_EQ(loaded->index.routing().efConstruction(), 32u);
    EXPECT_TRUE(loaded->labels.empty());
  }
}

TEST(RoundTrip, EmptyLayersOfAnEmptyGraphLoadAndAcceptInsertions) {
  Shape empty;
  Bytes b = image(buildIndex(empty));
  // Layer count 3 is patched into the header. Three zero node counts go in before the final 8
  // bytes, which, with no labels and no deletions, are the deletion count.
  patchU32(b, 40, 3);
  const Bytes blocks = u64s({0, 0, 0});
  b.insert(b.end() - 8, blocks.begin(), blocks.end());  // before the deletion count
  auto loaded = deserialize(b);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->index.routing().layerCount(), 3u);
  const auto data = testdata::clustered(1, 4, 0);
  EXPECT_TRUE(loaded->index.add(5, {data.data(), c_dim}));
  EXPECT_TRUE(loaded->index.routing().checkInvariants());
  // The growth is one payload, one sq8 record, one edgeless node record in each of the three
  // layers and one 2-byte empty label, so the added vector appears in every existing layer.
  EXPECT_EQ(image(loaded->index).size(),
            b.size() + c_payload_bytes + c_sq8_record_bytes + 3 * c_node_bytes + 2);
}

TEST(RoundTrip, StreamingSaveAndLoadMatchTheImage) {
  const Index index = buildIndex(layeredShape());
  const Bytes bytes = file(index);
  TempDir dir;
  const std::string path = dir.file("index.korvane");
  ASSERT_TRUE(save(index, path.c_str()));
  EXPECT_EQ(readFile(path), bytes);
  for (std::size_t window :
       {Reader::c_min_window, std::size_t{5000}, c_load_window, std::size_t{1} << 26}) {
    SCOPED_TRACE(window);
    auto loaded = load(path.c_str(), window);
    ASSERT_TRUE(loaded);
    expectSameIndex(index, loaded->index);
    EXPECT_EQ(loaded->labels.size(), index.payloadCount());
  }
}

TEST(RoundTrip, LoadRefusesWhatIsNoIndexFile) {
  TempDir dir;
  // A missing path and a directory fail as Io. An empty or 3-byte file is CorruptIndex, and 6
  // bytes with another magic is NotATqIndex.
  EXPECT_EQ(load(dir.file("missing").c_str()), std::unexpected(Error::Io));
  EXPECT_EQ(load(dir.path().c_str()), std::unexpected(Error::Io)) << "a directory";
  writeFile(dir.file("empty"), {});
  EXPECT_EQ(load(dir.file("empty").c_str()), std::unexpected(Error::CorruptIndex));
  writeFile(dir.file("short"), {'T', 'Q', 'X'});
  EXPECT_EQ(load(dir.file("short").c_str()), std::unexpected(Error::CorruptIndex));
  writeFile(dir.file("other"), {'P', 'K', 3, 4, 0, 0});
  EXPECT_EQ(load(dir.file("other").c_str()), std::unexpected(Error::NotATqIndex));
}

// ---------------------------------------------------------------------------
// Saving: failures never lose the previous file.

// File operations that fail or dribble on demand.
struct FaultyOps {
  // The state is static because FileOps holds plain function pointers, which cannot capture a
  // test's variables; reset() must run before each use.
  static inline int write_calls = 0;
  static inline int fail_write_at = -1;  // call number that fails with EIO
  static inline bool fail_fsync = false;
  static inline bool dribble = false;  // short writes and EINTR

  static void reset() {
    write_calls = 0;
    fail_write_at = -1;
    fail_fsync = false;
    dribble = false;
  }
  static long write(int fd, const void* data, std::size_t len) noexcept {
    const int call = write_calls++;
    if (call == fail_write_at) {
      errno = EIO;
      return -1;
    }
    if (dribble) {
      // In dribble mode calls 1, 4, 7, … fail with EINTR, and the others write at most 65543
      // bytes. A save only succeeds if it retries interrupted calls and loops over short writes.
      if (call % 3 == 1) {
        errno = EINTR;
        return -1;
      }
      len = std::min<std::size_t>(len, 65536 + 7);
    }
    return ::write(fd, data, len);
  }
  static int fsync(int fd) noexcept {
    if (fail_fsync) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static constexpr FileOps ops{write, fsync};
};

// Each failure is tried over an existing file, and afterwards the old file's bytes and the
// directory listing must be unchanged.
TEST(Save, FailuresLeaveThePreviousFileAndNoTemporary) {
  const Index big = buildIndex(layeredShape());
  Shape small_shape;
  small_shape.levels = {0, 0};
  const Index small = buildIndex(small_shape);
  const Bytes big_image = file(big);
  const Bytes small_image = file(small);

  TempDir dir;
  const std::string path = dir.file("index.korvane");
  ASSERT_TRUE(save(big, path.c_str()));
  const std::vector<std::string> only_index = {"index.korvane"};

  // How many writes a save of `small` issues.
  FaultyOps::reset();
  // Counted on another path, so the real file is not disturbed. The count sets where "last write
  // fails" strikes.
  ASSERT_TRUE(save(small, dir.file("count.korvane").c_str(), FaultyOps::ops));
  ASSERT_EQ(std::remove(dir.file("count.korvane").c_str()), 0);
  const int writes = FaultyOps::write_calls;
  // At least two writes are needed, so that the first and last write cases differ.
  ASSERT_GE(writes, 2);

  struct Case {
    const char* name;
    std::function<void()> arm;
  };
  const std::vector<Case> cases = {
      {"first write fails", [] { FaultyOps::fail_write_at = 0; }},
      {"last write fails", [&] { FaultyOps::fail_write_at = writes - 1; }},
      {"fsync fails", [] { FaultyOps::fail_fsync = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyOps::reset();
    c.arm();
    EXPECT_EQ(save(small, path.c_str(), FaultyOps::ops), std::unexpected(Error::Io));
    EXPECT_EQ(readFile(path), big_image);
    EXPECT_EQ(dir.entries(), only_index);
  }

  {
    SCOPED_TRACE("allocation failure before the file is touched");
    // Each allocation point of a save must fail as OutOfMemory before the target is touched: the
    // old bytes stay and no temporary is left.
    const long points = failing_allocator::sweep(
        [&] { return save(small, path.c_str()) == std::unexpected(Error::OutOfMemory); },
        [&](long n, bool oom) {
          EXPECT_TRUE(oom) << n;
          EXPECT_EQ(readFile(path), big_image);
          EXPECT_EQ(dir.entries(), only_index);
        });
    EXPECT_GE(points, 3);
  }

  {
    SCOPED_TRACE("short writes and interruptions still write every byte");
    FaultyOps::reset();
    FaultyOps::dribble = true;
    ASSERT_TRUE(save(big, path.c_str(), FaultyOps::ops));
    // With writes capped near 64 KiB and an image of tens of megabytes, more than 100 calls shows
    // that the dribble mode took effect.
    EXPECT_GT(FaultyOps::write_calls, 100);
    EXPECT_EQ(readFile(path), big_image);
    FaultyOps::reset();
  }

  {
    SCOPED_TRACE("a smaller index over a larger file leaves no trailing bytes");
    ASSERT_TRUE(save(small, path.c_str()));
    EXPECT_EQ(readFile(path), small_image);
    EXPECT_EQ(dir.entries(), only_index);
  }

  {
    SCOPED_TRACE("paths that cannot be written");
    const std::string missing = dir.file("no/such/dir/index.korvane");
    const std::string under_file = path + "/index.korvane";
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.file("sub/occupied").c_str(), 0777), 0);
    writeFile(dir.file("sub/occupied/x"), {1});
    // The bad paths are: a missing directory chain, a path under a regular file, a non-empty
    // directory and the empty string. Each must fail as Io and create nothing.
    for (const std::string& bad : {missing, under_file, dir.file("sub/occupied"), std::string()}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(save(small, bad.c_str()), std::unexpected(Error::Io));
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.korvane", "sub"}));
    // The directory occupied survives a save aimed at it.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.file("sub"))->path().filename(), "occupied");
    EXPECT_EQ(readFile(path), small_image);
  }
}

TEST(Save, NewFileModeIs0666LessTheUmask) {
  const Index index = buildIndex(Shape{});
  TempDir dir;
  // The expected mode is 0666 with the mask's bits cleared; for example, mask 027 gives 0640.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The umask is process-wide, so it is restored before any assertion can leave the loop early.
    const mode_t old = ::umask(mask);
    const std::string path = dir.file("mode-" + std::to_string(mask));
    const Status s = save(index, path.c_str());
    ::umask(old);
    ASSERT_TRUE(s);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0666 & ~mask));
  }
}

// ---------------------------------------------------------------------------
// Hostile paths: only regular files are read, only regular files replaced.

// Runs `body` in a child process that is killed after `seconds`: true when
// it returned true in time. A call that blocks or reads without end fails
// here instead of hanging the suite.
bool finishesWithin(unsigned seconds, const std::function<bool()>& body) {
  // Flushing before fork stops buffered output from being written by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // In the child, the alarm's default action kills it after seconds. _exit skips the exit handlers
  // and test teardown the child inherited.
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal, or one that returned false, gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool refusedAsNotRegular(const std::string& path) {
  FailureInfo why;
  const auto loaded = load(path.c_str(), c_load_window, &why);
  // The reason string must be the regularity refusal itself, not some other Io failure.
  return !loaded && loaded.error() == Error::Io && why.what != nullptr &&
         std::strcmp(why.what, "is not a regular file") == 0;
}

TEST(Files, LoadReadsNothingButRegularFiles) {
  TempDir dir;
  const Bytes bytes = file(buildIndex(Shape{}));
  {
    SCOPED_TRACE("a pipe holding an image's first bytes is refused unread");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // The pipe is non-blocking with 1000 bytes in it. Reading all 1000 back afterwards proves that
    // load refused it without consuming any.
    ASSERT_EQ(::write(fds[1], bytes.data(), 1000), 1000);
    EXPECT_TRUE(refusedAsNotRegular("/proc/self/fd/" + std::to_string(fds[0])));
    std::uint8_t back[2000];
    EXPECT_EQ(::read(fds[0], back, sizeof back), 1000) << "the loader read from the pipe";
    ::close(fds[0]);
    ::close(fds[1]);
  }
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(finishesWithin(10, [&] { return refusedAsNotRegular(fifo); }))
      << "a FIFO without a writer";
  {
    // Opening the FIFO read-write does not block and gives it a writer that never writes, so a
    // loader reading it would wait for ever.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that stays idle
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(finishesWithin(10, [&] { return refusedAsNotRegular(fifo); }))
        << "a FIFO with an idle writer";
    ::close(writer);
  }
  // /dev/zero never reaches end of file, so anything that read it before checking its type would
  // never finish.
  EXPECT_TRUE(finishesWithin(10, [] { return refusedAsNotRegular("/dev/zero"); }))
      << "a device that never ends";
  EXPECT_TRUE(refusedAsNotRegular(dir.path())) << "a directory";

  FailureInfo why;
  EXPECT_EQ(load(dir.file("missing").c_str(), c_load_window, &why),
            std::unexpected(Error::Io));
  EXPECT_STREQ(why.what, "cannot open");
  // A failed open reports the system error alongside the reason.
  EXPECT_EQ(why.sys_error, ENOENT);
}

TEST(Files, SaveNeverReplacesWhatIsNotARegularFile) {
  const Index index = buildIndex(Shape{});
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("socket");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // A symbolic link to the FIFO: save follows links, so this must be refused as well, because its
  // target is not a regular file.
  ASSERT_EQ(::symlink("fifo", dir.file("link-to-fifo").c_str()), 0);

  const std::vector<std::string> before = dir.entries();
  for (const char* name : {"fifo", "directory", "socket", "link-to-fifo"}) {
    SCOPED_TRACE(name);
    FailureInfo why;
    EXPECT_EQ(save(index, dir.file(name).c_str(), systemFileOps(), &why),
              std::unexpected(Error::Io));
    // Each target must keep its type, and the directory must be left exactly as before.
    EXPECT_STREQ(why.what, "exists and is not a regular file");
  }
  EXPECT_EQ(dir.entries(), before) << "nothing replaced, no temporary file left";
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(dir.file("socket").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(sock);
}

TEST(Files, SaveFollowsSymbolicLinksToTheFileTheyName) {
  const Index index = buildIndex(Shape{});
  const Bytes bytes = file(index);
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("links").c_str(), 0700), 0);
  writeFile(dir.file("data/real.korvane"), {1, 2, 3});
  // The relative link resolves from its own directory, links/, to data/real.korvane, and chain
  // reaches the same file through two links.
  ASSERT_EQ(::symlink("../data/real.korvane", dir.file("links/relative").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("links/relative").c_str(), dir.file("links/chain").c_str()), 0);
  ASSERT_EQ(::symlink("../data/new.korvane", dir.file("links/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", dir.file("links/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.file("links/loop-b").c_str()), 0);

  for (const char* link : {"links/relative", "links/chain"}) {
    SCOPED_TRACE(link);
    writeFile(dir.file("data/real.korvane"), {1, 2, 3});
    ASSERT_TRUE(save(index, dir.file(link).c_str()));
    EXPECT_EQ(readFile(dir.file("data/real.korvane")), bytes) << "the named file is replaced";
    struct stat st;
    ASSERT_EQ(::lstat(dir.file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  }
  // A dangling link's target does not exist, so saving through it creates data/new.korvane and
  // leaves the link in place.
  ASSERT_TRUE(save(index, dir.file("links/dangling").c_str()));
  EXPECT_EQ(readFile(dir.file("data/new.korvane")), bytes) << "a dangling link's file is created";
  FailureInfo why;
  EXPECT_EQ(save(index, dir.file("links/loop-a").c_str(), systemFileOps(), &why),
            std::unexpected(Error::Io));
  // The two links point at each other, so resolving them fails with ELOOP.
  EXPECT_EQ(why.sys_error, ELOOP);
  EXPECT_EQ(testsupport::TempDir::entriesOf(dir.file("data")),
            (std::vector<std::string>{"new.korvane", "real.korvane"}))
      << "no temporary file left beside the target";
  EXPECT_EQ(testsupport::TempDir::entriesOf(dir.file("links")),
            (std::vector<std::string>{"chain", "dangling", "loop-a", "loop-b", "relative"}));
}

TEST(Files, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
  const Index index = buildIndex(Shape{});
  TempDir dir;
  const std::string path = dir.file("index.korvane");
  // With umask 022, mode 0666 or 0640 would not come out as stated if the mode were derived from
  // the mask, so the old file's mode must be copied. The list includes a read-only 0444.
  const mode_t old_mask = ::umask(022);
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    writeFile(path, {1});
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(save(index, path.c_str()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(old_mask);
}

// Writes that look at the directory while the file is being written.
struct WatchingOps {
  static inline std::string dir;
  static inline std::vector<std::string> seen;
  static long write(int fd, const void* data, std::size_t len) noexcept {
    // Records the directory listing once, at the first write, while the new file is being filled.
    if (seen.empty()) seen = testsupport::TempDir::entriesOf(dir);
    return ::write(fd, data, len);
  }
  static int fsync(int fd) noexcept { return ::fsync(fd); }
  static constexpr FileOps ops{write, fsync};
};

// Writes that kill the process in the middle of the file.
struct KillingOps {
  static inline int calls = 0;
  static long write(int fd, const void* data, std::size_t len) noexcept {
    // The counter rises only in the forked child that runs this save, and the third write kills
    // that child with SIGKILL, leaving no chance to clean up.
    if (++calls == 3) ::raise(SIGKILL);
    return ::write(fd, data, len);
  }
  static int fsync(int fd) noexcept { return ::fsync(fd); }
  static constexpr FileOps ops{write, fsync};
};

TEST(Files, AnUnfinishedSaveLeavesNothingBehindEvenWhenKilled) {
  const Index index = buildIndex(layeredShape());
  TempDir dir;
  const std::string path = dir.file("index.korvane");
  writeFile(path, {9, 9, 9});
  // Probes whether this file system gives unnamed files; the visibility and kill checks below
  // assume it does.
  auto probe = ReplacementFile::create(path.c_str());
  ASSERT_TRUE(probe);
  if (!probe->isUnnamed()) GTEST_SKIP() << "this file system has no unnamed files (O_TMPFILE)";

  WatchingOps::dir = dir.path();
  WatchingOps::seen.clear();
  ASSERT_TRUE(save(index, path.c_str(), WatchingOps::ops));
  EXPECT_EQ(WatchingOps::seen, std::vector<std::string>{"index.korvane"})
      << "the new file is not visible while it is written";

  writeFile(path, {9, 9, 9});
  // finishesWithin is false because the child is killed. The directory must then hold only the
  // original file with its original bytes.
  EXPECT_FALSE(finishesWithin(60, [&] { return save(index, path.c_str(), KillingOps::ops).has_value(); }));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"index.korvane"}) << "a killed save left a file";
  EXPECT_EQ(readFile(path), (Bytes{9, 9, 9}));
}

// A pid that no process has: a child that has exited and been reaped
// (nullopt in the unlikely case that it was taken again at once).
std::optional<pid_t> endedPid() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) return std::nullopt;
  // kill with signal 0 sends nothing; ESRCH confirms that no process has the pid, and any other
  // result gives nullopt.
  if (::kill(pid, 0) == 0 || errno != ESRCH) return std::nullopt;
  return pid;
}

std::string temporaryName(std::uint64_t pid, std::uint64_t n) {
  char name[128];
  // The name must fit the buffer with room left over.
  EXPECT_LT(temporaryFileName(pid, n, name, sizeof name), sizeof name);
  return name;
}

TEST(Files, ASaveRemovesTheTemporaryFilesOfEndedWriters) {
  // What a save killed between naming its file and renaming it leaves, from
  // a process that has ended since, beside files that must stay.
  const std::optional<pid_t> ended = endedPid();
  if (!ended) GTEST_SKIP() << "the pid of the ended child was taken again";
  // Without /proc, whether a pid has ended cannot be told, so the test is skipped.
  if (::access("/proc/self/ns/pid", F_OK) != 0) GTEST_SKIP() << "no /proc: pids cannot be told";
  const Index index = buildIndex(Shape{});
  TempDir dir;
  const std::string stale = temporaryName(*ended, 3);
  const std::string other_scope =
      ".korvane-" + std::string(16, stale[9] == '0' ? '1' : '0') + stale.substr(25);
  ASSERT_EQ(other_scope.size(), stale.size());
  const std::vector<std::string> kept = {
      temporaryName(::getppid(), 1),  // a writer that is alive
      temporaryName(::getpid(), 2),   // this process's own
      other_scope,                    // another machine's or container's
      stale.substr(0, stale.size() - 4) + "x.tmp",  // not of our naming
      stale + ".bak",
      "notes.txt",
  };
  // A large stale file makes any leftover obvious; the save must delete only this one name and
  // keep every entry in kept.
  const std::string big(1 << 20, 'x');
  writeFile(dir.file(stale), Bytes(big.begin(), big.end()));
  for (const std::string& name : kept) writeFile(dir.file(name), {1});

  ASSERT_TRUE(save(index, dir.file("index.tqx").c_str()));
  std::vector<std::string> expected = kept;
  expected.push_back("index.tqx");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);

  {
    SCOPED_TRACE("a save into another directory leaves this one alone");
    // The stale name is recreated here, and it must survive a save made in another directory.
    writeFile(dir.file(stale), {1});
    TempDir other;
    ASSERT_TRUE(save(index, other.file("index.tqx").c_str()));
    EXPECT_TRUE(std::filesystem::exists(dir.file(stale)));
  }
}

// ---------------------------------------------------------------------------
// The checksum trailer.

TEST(Checksum, TheTrailerCoversEveryByteBeforeIt) {
  const Index index = buildIndex(layeredShape());
  const Bytes b = file(index);
  ASSERT_GT(b.size(), c_trailer_bytes);
  const std::size_t at = b.size() - c_trailer_bytes;
  EXPECT_TRUE(std::equal(trailer_magic.begin(), trailer_magic.end(), b.begin() + at));
  // The trailer's version is 1, its length is its own offset, and its checksum covers exactly the
  // bytes before it.
  EXPECT_EQ(loadLe<std::uint32_t>(&b[at + 4]), 1u);
  EXPECT_EQ(loadLe<std::uint64_t>(&b[at + 8]), at);
  EXPECT_EQ(loadLe<std::uint64_t>(&b[at + 16]), Checksum::of(std::span(b).first(at)));

  TempDir dir;
  writeFile(dir.file("with"), b);
  writeFile(dir.file("without"), image(index));
  // Both files load the same index; only the trailer-bearing one reports checksum_verified, on the
  // file path and the in-memory path alike.
  for (const auto& [name, verified] : {std::pair{"with", true}, std::pair{"without", false}}) {
    SCOPED_TRACE(name);
    auto loaded = load(dir.file(name).c_str(), Reader::c_min_window);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->checksum_verified, verified);
    expectSameIndex(index, loaded->index);
    auto parsed = deserialize(readFile(dir.file(name)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->checksum_verified, verified);
  }
}

TEST_F(Damaged, AFlippedBitAnywhereIsRefused) {
  const Layout& L = *layout_;
  // The image's size is where the appended trailer begins in b.
  const std::size_t end = base_->size();  // the trailer's offset
  const Bytes b = file(*base_index_);
  struct Case {
    const char* name;
    std::size_t offset;
  };
  // The flips land in sections whose damage would otherwise load (ef_construction) or be refused
  // by other checks. The reason must still be the checksum mismatch.
  const Case cases[] = {
      {"a header field (ef_construction)", 24},
      {"the rotation", c_header_bytes + 123457},
      {"a payload code", L.payloads + 2 * c_payload_bytes + 100},
      {"a user id", L.payloads + 8 * c_payload_bytes + 2},
      {"the 8-bit store", L.store + 5000},
      {"a layer-0 code", L.node[0][3] + 8 + 40},
      {"a deletion", L.deletions + 8},
      {"a label length", end - 2},
      {"the checksum itself", end + 16},
  };
  TempDir dir;
  const std::string path = dir.file("flipped.korvane");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes flipped = b;
    flipped[c.offset] ^= 0x10;
    FailureInfo why;
    EXPECT_EQ(deserialize(flipped, &why), std::unexpected(Error::CorruptIndex));
    EXPECT_STREQ(why.what, "checksum mismatch");
    writeFile(path, flipped);
    EXPECT_EQ(load(path.c_str(), Reader::c_min_window), std::unexpected(Error::CorruptIndex));
  }
  {
    SCOPED_TRACE("a trailer of another version");
    Bytes other = b;
    // The version field is changed to 2 and nothing else; the image is then refused as
    // CorruptIndex.
    patchU32(other, end + 4, 2);
    EXPECT_EQ(deserialize(other), std::unexpected(Error::CorruptIndex));
  }
}

// ---------------------------------------------------------------------------
// Through the C interface, with an index built by insertion.

class CApi : public ::testing::Test {
 protected:
  static constexpr std::size_t c_count = 300;
  static void SetUpTestSuite() {
    // Eight vectors beyond c_count are generated, so that queries 301 and 305 use vectors the
    // index never saw.
    data_ = new std::vector<float>(testdata::clustered(c_count + 8, 21, 0));
    handle_ = testsupport::createdIndex(40);
    ASSERT_NE(handle_, nullptr);
    for (std::uint64_t i = 0; i < c_count; ++i) {
      ASSERT_EQ(korvane_index_add(handle_, 500 + i, data_->data() + i * c_dim), 0);
    }
    // Removing ids 503 and 700 gives saved images with two deletions.
    ASSERT_EQ(korvane_index_remove(handle_, 500 + 3), 0);
    ASSERT_EQ(korvane_index_remove(handle_, 500 + 200), 0);
  }
  static void TearDownTestSuite() {
    korvane_index_destroy(handle_);
    delete data_;
  }

  // Returns at most 10 id and score pairs, in the order korvane_search produced them, so equal
  // vectors mean equal ranked answers.
  static std::vector<std::pair<std::uint64_t, float>> query(const korvane_index* h, std::size_t q) {
    korvane_context* ctx = korvane_context_create(h, 64);
    EXPECT_NE(ctx, nullptr);
    std::uint64_t ids[10];
    float scores[10];
    const std::size_t got = korvane_search(h, ctx, data_->data() + q * c_dim, 10, ids, scores);
    korvane_context_destroy(ctx);
    std::vector<std::pair<std::uint64_t, float>> out;
    for (std::size_t i = 0; i < got; ++i) out.emplace_back(ids[i], scores[i]);
    return out;
  }

  static korvane_index* handle_;
  static std::vector<float>* data_;
};
korvane_index* CApi::handle_ = nullptr;
std::vector<float>* CApi::data_ = nullptr;

TEST_F(CApi, SaveLoadSaveGivesIdenticalFilesAndAnswers) {
  TempDir dir;
  const std::string first = dir.file("first.korvane");
  const std::string second = dir.file("second.korvane");
  ASSERT_EQ(korvane_index_save(handle_, first.c_str()), 0);
  korvane_index* loaded = korvane_index_load(first.c_str());
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(korvane_index_save(loaded, second.c_str()), 0);
  const Bytes a = readFile(first);
  EXPECT_EQ(a, readFile(second));
  const auto labels_end = a.end() - c_trailer_bytes;
  // The C interface saves an empty label for each of the 300 payloads, deleted ones included, so
  // the last 2 × 300 bytes before the trailer are zero.
  EXPECT_TRUE(std::all_of(labels_end - 2 * c_count, labels_end, [](std::uint8_t x) { return x == 0; }))
      << "empty labels";
  // The length counts live vectors only: 300 − 2 = 298.
  EXPECT_EQ(korvane_index_len(loaded), c_count - 2);

  for (std::size_t q : {0, 3, 17, 150, 299, 301, 305}) {
    SCOPED_TRACE(q);
    const auto expected = query(handle_, q);
    EXPECT_EQ(query(loaded, q), expected);
    EXPECT_FALSE(expected.empty());
  }

  // A deleted id can come back; new vectors continue the internal numbering.
  EXPECT_EQ(korvane_index_add(loaded, 500 + 3, data_->data() + 3 * c_dim), 0);
  EXPECT_EQ(korvane_index_add(loaded, 500 + 4, data_->data() + 4 * c_dim), -2);
  EXPECT_EQ(loaded->index.payloadCount(), c_count + 1);
  EXPECT_EQ(*loaded->index.internalOf(500 + 3), c_count);
  EXPECT_EQ(korvane_index_len(loaded), c_count - 1);
  EXPECT_TRUE(loaded->index.routing().checkInvariants());
  korvane_index_destroy(loaded);
}

TEST_F(CApi, FailedSaveLeavesTheHandleUsable) {
  TempDir dir;
  const std::size_t before = korvane_index_len(handle_);
  // A save into a missing directory, a null path and a null handle each return −1 and create
  // nothing.
  EXPECT_EQ(korvane_index_save(handle_, dir.file("missing/index.korvane").c_str()), -1);
  EXPECT_EQ(korvane_index_save(handle_, nullptr), -1);
  EXPECT_EQ(korvane_index_save(nullptr, dir.file("x").c_str()), -1);
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(korvane_index_len(handle_), before);
  EXPECT_FALSE(query(handle_, 1).empty());
  EXPECT_EQ(korvane_index_save(handle_, dir.file("index.korvane").c_str()), 0);
  // A later save succeeds and writes exactly what serialize gives for the handle's index.
  EXPECT_EQ(readFile(dir.file("index.korvane")), file(handle_->index));
}

TEST_F(CApi, LoadReturnsNullOnEveryFailure) {
  TempDir dir;
  EXPECT_EQ(korvane_index_load(nullptr), nullptr);
  EXPECT_EQ(korvane_index_load(dir.file("missing").c_str()), nullptr);
  writeFile(dir.file("empty"), {});
  EXPECT_EQ(korvane_index_load(dir.file("empty").c_str()), nullptr);
  writeFile(dir.file("three"), {'T', 'Q', 'X'});
  EXPECT_EQ(korvane_index_load(dir.file("three").c_str()), nullptr);
  // An 8-byte file whose fourth magic byte differs is refused like the other bad inputs.
  writeFile(dir.file("magic"), {'T', 'Q', 'X', '4', 0, 12, 0, 0});
  EXPECT_EQ(korvane_index_load(dir.file("magic").c_str()), nullptr);
  Bytes cut = image(handle_->index);
  // Dropping the last byte cuts the final empty label's 2-byte length short.
  cut.pop_back();
  writeFile(dir.file("cut"), cut);
  EXPECT_EQ(korvane_index_load(dir.file("cut").c_str()), nullptr) << "label section cut short";
}

TEST(CApiNew, SavedNewIndexHasTheFixedSizeAndLoadsEmpty) {
  // A handle that holds a new index, without drawing another matrix: load
  // one saved from parts.
  TempDir dir;
  const std::string made = dir.file("made.korvane");
  Index fresh = freshIndex();
  ASSERT_TRUE(save(fresh, made.c_str()));
  korvane_index* h = korvane_index_load(made.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(korvane_index_len(h), 0u);

  const std::string path = dir.file("new.korvane");
  ASSERT_EQ(korvane_index_save(h, path.c_str()), 0);
  const Bytes bytes = readFile(path);
  EXPECT_EQ(bytes.size(), 37'748'790u + c_trailer_bytes);
  EXPECT_TRUE(std::equal(c_new_index_header.begin(), c_new_index_header.end(), bytes.begin()));

  // It accepts insertions, and from the same state as a new index: the same
  // rotation and the level sequence from its start give the same image.
  const auto data = testdata::clustered(3, 8, 0);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(korvane_index_add(h, i, data.data() + i * c_dim), 0);
    ASSERT_TRUE(fresh.add(i, {data.data() + i * c_dim, c_dim}));
  }
  EXPECT_EQ(korvane_index_len(h), 3u);
  EXPECT_EQ(image(h->index), image(fresh));
  korvane_index_destroy(h);
}

}  // namespace
}  // namespace korvane
