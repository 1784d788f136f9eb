// The tagged layout of the index file (image_format.h): what it holds, that
// every kind of index survives it bit for bit, and that every check of its
// reader refuses its damage, in memory and from a file. Indexes with the
// structured rotation cost microseconds to make, so each test builds its own.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/storage.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "util/checksum.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::putU32;
using testsupport::putU64;
using testsupport::u32At;
using testsupport::u64At;
using testsupport::writeFile;

// The kind of index buildIndex makes. The defaults give a structured, sq8, uncalibrated index of
// 60 vectors with no centre and inner product. The test rows fill these fields by position, so
// reordering them changes what every row builds.
struct Shape {
  RerankStore store = RerankStore::sq8;
  RotationKind rotation = RotationKind::structured;
  bool calibrated = false;
  std::size_t count = 60;
  // given: a fixed centre set before the first vector; learned: the mean of
  // the data, trained before it.
  CentreOrigin centre = CentreOrigin::none;
  Metric metric = Metric::inner_product;
};

// Assembles the index from parts, sets or trains a centre where the shape asks for one, then adds
// `count` clustered vectors with ids 500 + 3i. When there are more than 20 vectors it removes two
// of them, so that the image has deletions to carry.
Index buildIndex(const Shape& shape) {
  IndexParts parts;
  if (shape.rotation == RotationKind::structured) {
    // A fixed seed, so that two builds of one shape carry the same signs.
    parts.rotation = std::move(*StructuredRotation::init(21));
  } else {
    // Storage does not care whether the matrix is orthonormal.
    auto rows = std::move(*Buffer<float>::make(c_dim * c_dim));
    // A deterministic fill that repeats every 1013 entries: entry 1014 is 1 / 4096, the same as
    // entry 1. It is quick to make and easy to compare bit for bit after a round trip.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = float(i % 1013) / 4096.0f;
    parts.rotation = RandomRotation::adopt(std::move(rows));
  }
  parts.routing = RoutingGraph::init(40);
  parts.rerank_store = shape.store;
  parts.metric = shape.metric;
  if (shape.calibrated) {
    // Shift and scale vary with j modulo 7 and 13, so that a component written in the wrong place
    // would show. For example, j = 8 gives a shift of 0.001 and a scale of 0.0108.
    parts.calib_shift.assign(c_dim, 0.0f);
    parts.calib_scale.assign(c_dim, 0.0f);
    for (std::size_t j = 0; j < c_dim; ++j) {
      parts.calib_shift[j] = 0.001f * float(j % 7);
      parts.calib_scale[j] = 0.01f + 0.0001f * float(j % 13);
    }
    // A calibrated shape is frozen, and the round trip test expects calibFrozen() back exactly
    // when `calibrated` is set.
    parts.calib_frozen = true;
  }
  Index index = std::move(*Index::assemble(std::move(parts)));
  // Seed 4, stream 0 and 6 clusters. expectSameAnswers draws its queries from stream 1 of the same
  // seed, so the queries fall near the stored vectors.
  const auto data = testdata::clustered(shape.count, 4, 0, 6);
  // A given centre must be set before the first vector is added. Its components run from -0.05 (j
  // % 17 = 0) to 0.11 (j % 17 = 16).
  if (shape.centre == CentreOrigin::given) {
    std::vector<float> centre(c_dim);
    for (std::size_t j = 0; j < c_dim; ++j) centre[j] = 0.01f * float(j % 17) - 0.05f;
    EXPECT_TRUE(index.setCentre(centre));
  } else if (shape.centre == CentreOrigin::learned) {
    // A learned centre is trained on the same data before it is added, so the centre terms depend
    // on that data.
    EXPECT_TRUE(index.trainCentre(data.data(), shape.count));
  }
  std::vector<std::uint64_t> ids(shape.count);
  // Ids are spaced by 3, so 503 is the second vector (i = 1) and 530 is the eleventh (i = 10).
  for (std::size_t i = 0; i < shape.count; ++i) ids[i] = 500 + 3 * i;
  EXPECT_TRUE(index.addBatch(ids, data.data(), 2));
  // Both removed ids exist only when count is at least 11. The guard of 20 also keeps the empty
  // shapes (count 0) from calling remove.
  if (shape.count > 20) {
    for (std::uint64_t id : {503, 530}) {
      EXPECT_EQ(index.remove(id), (std::expected<bool, Error>(true)));
    }
  }
  return index;
}

// One default label per payload, which is the label count serialize is given throughout these
// tests.
std::vector<Label> noLabels(const Index& index) { return std::vector<Label>(index.payloadCount()); }

// The tagged layout by default. Passing ImageLayout::classic gives the bytes that save writes for
// an index whose layoutFor is classic.
Bytes fileOf(const Index& index, ImageLayout layout = ImageLayout::tagged) {
  return std::move(*serialize(index, noLabels(index), layout));
}



// A tagged image taken apart: settings, and each section with its table
// entry; put back together by `encode`, which lays the sections out at
// aligned offsets (or as `offset` says) and adds a valid trailer, so that a
// change reaches the check it is meant for instead of the checksum.
struct Parts {
  struct Section {
    // The tag is compared against SectionTag values. The tests also use the unknown tag 99.
    std::uint32_t tag;
    // Zero, or c_section_skippable, which lets the reader pass over a section whose tag it does
    // not know.
    std::uint32_t flags;
    Bytes content;
    // A set offset is written into the table and used for placement as it stands, without
    // alignment.
    std::optional<std::uint64_t> offset;  // else aligned after the previous
    // A set length is written only into the table. The whole of content is still copied, so the
    // table can disagree with the bytes.
    std::optional<std::uint64_t> length;  // else content.size()
  };
  // encode rewrites the settings size at byte 16 and the section count at byte 20 from the other
  // fields, so editing settings or sections keeps the prefix consistent.
  Bytes prefix;  // 24 bytes
  Bytes settings;
  std::vector<Section> sections;
};

Parts takeApart(const Bytes& file) {
  // Only the prefix, the settings, the table and the sections are kept. The trailer is dropped,
  // and encode adds a fresh one.
  Parts p;
  p.prefix.assign(file.begin(), file.begin() + c_tagged_prefix_bytes);
  // The settings length is read from byte 16 and the section count from byte 20 of the prefix.
  const std::uint32_t s = u32At(file, 16), t = u32At(file, 20);
  p.settings.assign(file.begin() + c_tagged_prefix_bytes, file.begin() + c_tagged_prefix_bytes + s);
  for (std::uint32_t i = 0; i < t; ++i) {
    // Table entries follow the settings directly. Each entry holds tag at 0, flags at 4, offset at
    // 8 and length at 16.
    const std::size_t at = c_tagged_prefix_bytes + s + c_table_entry_bytes * i;
    const std::uint64_t offset = u64At(file, at + 8), length = u64At(file, at + 16);
    // Offset and length are left unset, so that an unchanged Parts encodes back to the same
    // layout. The case "encoded again unchanged" relies on this.
    p.sections.push_back({u32At(file, at), u32At(file, at + 4),
                          Bytes(file.begin() + std::ptrdiff_t(offset),
                                file.begin() + std::ptrdiff_t(offset + length)),
                          std::nullopt, std::nullopt});
  }
  return p;
}

void seal(Bytes& image) {
  // The checksum covers every byte before the trailer, and `covered` records that count. For a
  // 1000-byte image, covered is 1000.
  const std::uint64_t covered = image.size(), sum = Checksum::of(image);
  image.insert(image.end(), trailer_magic.begin(), trailer_magic.end());
  const std::uint32_t version = c_trailer_version;
  // The version goes in as the four bytes of the host's representation.
  const auto* v = reinterpret_cast<const std::uint8_t*>(&version);
  image.insert(image.end(), v, v + 4);
  // Sixteen zero bytes are made room for, then filled with covered and the sum, each at its place
  // from the end.
  image.resize(image.size() + 16);
  putU64(image, image.size() - 16, covered);
  putU64(image, image.size() - 8, sum);
}

Bytes encode(const Parts& p, bool with_trailer = true) {
  Bytes b = p.prefix;
  // The prefix is copied, but its two count fields are rewritten from the parts.
  putU32(b, 16, static_cast<std::uint32_t>(p.settings.size()));
  putU32(b, 20, static_cast<std::uint32_t>(p.sections.size()));
  b.insert(b.end(), p.settings.begin(), p.settings.end());
  // Section data starts after the table, and its start is what the first alignment rounds up.
  std::uint64_t at = b.size() + c_table_entry_bytes * p.sections.size();
  std::vector<std::uint64_t> offsets;
  for (const auto& s : p.sections) {
    // Rounds up to a multiple of 64: 100 becomes 128, and 128 stays 128.
    const std::uint64_t aligned = (at + 63) / 64 * 64;
    offsets.push_back(s.offset.value_or(aligned));
    // The next section follows this one's actual content size, not any overridden table length.
    at = offsets.back() + s.content.size();
  }
  for (std::size_t i = 0; i < p.sections.size(); ++i) {
    Bytes entry(c_table_entry_bytes, 0);
    putU32(entry, 0, p.sections[i].tag);
    putU32(entry, 4, p.sections[i].flags);
    putU64(entry, 8, offsets[i]);
    // The overriding length, when set, is what the reader sees in the table, and the content size
    // is used otherwise.
    putU64(entry, 16, p.sections[i].length.value_or(p.sections[i].content.size()));
    b.insert(b.end(), entry.begin(), entry.end());
  }
  for (std::size_t i = 0; i < p.sections.size(); ++i) {
    // The gap between the previous section and this offset is padded with zeros.
    if (b.size() < offsets[i]) b.resize(offsets[i], 0);
    const Bytes& c = p.sections[i].content;
    // (an offset that overlaps the previous section overwrites its end)
    b.resize(std::max<std::size_t>(b.size(), offsets[i] + c.size()));
    std::copy(c.begin(), c.end(), b.begin() + std::ptrdiff_t(offsets[i]));
  }
  // Trailer-less images come from this flag or from trimming the trailer by hand, as the "no
  // trailer" case does.
  if (with_trailer) seal(b);
  return b;
}

// Returns the position of the first section with `tag`. When there is none, it records a test
// failure and returns 0, so the caller goes on and edits section 0 instead.
std::size_t find(const Parts& p, SectionTag tag) {
  for (std::size_t i = 0; i < p.sections.size(); ++i) {
    if (p.sections[i].tag == static_cast<std::uint32_t>(tag)) return i;
  }
  ADD_FAILURE() << "no section " << static_cast<int>(tag);
  return 0;
}

void expectSameAnswers(const Index& a, const Index& b) {
  // Eight queries from stream 1 of the same distribution that buildIndex stores from stream 0.
  const auto queries = testdata::clustered(8, 4, 1, 6);
  // Both searches use the same value, 48, so their answers are comparable.
  auto ca = SearchContext::init(a, 48), cb = SearchContext::init(b, 48);
  ASSERT_TRUE(ca && cb);
  for (std::size_t q = 0; q < 8; ++q) {
    std::array<SearchResult, 10> ra, rb;
    const std::size_t na = a.search(*ca, &queries[q * c_dim], ra);
    // Both indexes must return the same number of results before the pairs are compared.
    ASSERT_EQ(b.search(*cb, &queries[q * c_dim], rb), na);
    for (std::size_t i = 0; i < na; ++i) {
      EXPECT_EQ(ra[i].id, rb[i].id);
      // Scores are compared as bit patterns, which is stricter than float equality: 0.0 and -0.0
      // count as different.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(ra[i].score), std::bit_cast<std::uint32_t>(rb[i].score));
    }
  }
}

// ---------------------------------------------------------------------------

TEST(TaggedImage, EveryKindOfIndexRoundTripsBitForBit) {
  struct Row {
    const char* name;
    Shape shape;
  };
  // The rows cover both rotations, all three stores, empty indexes, both centre origins and both
  // metrics. Fields left out take the Shape defaults.
  const Row rows[] = {
      {"structured, sq8, calibrated", {RerankStore::sq8, RotationKind::structured, true}},
      {"structured, fp32", {RerankStore::fp32, RotationKind::structured}},
      {"structured, no store", {RerankStore::none, RotationKind::structured}},
      {"structured, empty", {RerankStore::sq8, RotationKind::structured, false, 0}},
      {"dense in the tagged layout", {RerankStore::sq8, RotationKind::dense, true}},
      {"structured, given centre",
       {RerankStore::sq8, RotationKind::structured, true, 60, CentreOrigin::given}},
      {"structured, fp32, learned centre",
       {RerankStore::fp32, RotationKind::structured, false, 60, CentreOrigin::learned}},
      {"dense, learned centre",
       {RerankStore::sq8, RotationKind::dense, false, 60, CentreOrigin::learned}},
      {"dense, given centre, empty",
       {RerankStore::sq8, RotationKind::dense, false, 0, CentreOrigin::given}},
      {"structured, cosine, learned centre",
       {RerankStore::sq8, RotationKind::structured, false, 60, CentreOrigin::learned,
        Metric::cosine}},
      {"dense, cosine",
       {RerankStore::fp32, RotationKind::dense, false, 60, CentreOrigin::none, Metric::cosine}},
  };
  testsupport::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Index index = buildIndex(row.shape);
    const Bytes file = fileOf(index);
    // The image starts with the tagged magic, and its first four bytes differ from the classic
    // magic.
    ASSERT_TRUE(std::equal(tagged_magic.begin(), tagged_magic.end(), file.begin()));
    ASSERT_NE(std::memcmp(file.data(), magic.data(), 4), 0) << "the classic reader must refuse it";
    // imageSize predicts the serialized size exactly, so it can be used to size a buffer ahead of
    // writing.
    ASSERT_EQ(file.size(), imageSize(index, noLabels(index), ImageLayout::tagged));
    // Sections at 64-byte offsets, in the order written.
    const Parts p = takeApart(file);
    // The walk checks that each section offset is a multiple of 64 and does not start before the
    // previous section ends.
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < p.sections.size(); ++i) {
      const std::size_t at = c_tagged_prefix_bytes + p.settings.size() + c_table_entry_bytes * i;
      EXPECT_EQ(u64At(file, at + 8) % 64, 0u);
      EXPECT_GE(u64At(file, at + 8), previous_end);
      previous_end = u64At(file, at + 8) + u64At(file, at + 16);
    }
    // The last section ends exactly where the trailer begins, so there is no padding after the
    // data.
    EXPECT_EQ(previous_end + c_trailer_bytes, file.size());

    auto loaded = deserialize(file);
    ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
    // A loaded image from memory reports that its trailer checksum was checked.
    EXPECT_TRUE(loaded->checksum_verified);
    const Index& back = loaded->index;
    EXPECT_EQ(back.rotation().kind(), row.shape.rotation);
    // A structured rotation is compared by its signs, and a dense one by all of its rows.
    if (row.shape.rotation == RotationKind::structured) {
      EXPECT_TRUE(std::ranges::equal(back.rotation().structured().signs(),
                                     index.rotation().structured().signs()));
    } else {
      EXPECT_TRUE(std::ranges::equal(back.rotation().rows(), index.rotation().rows()));
    }
    EXPECT_EQ(back.liveCount(), index.liveCount());
    EXPECT_EQ(back.effectiveStore(), index.effectiveStore());
    EXPECT_EQ(back.calibFrozen(), row.shape.calibrated);
    // The centre, where it came from, and every vector's term, bit for bit.
    EXPECT_EQ(back.centreOrigin(), row.shape.centre);
    EXPECT_EQ(back.metric(), row.shape.metric);
    // With no centre and inner product, the settings are the base size. Otherwise they are the
    // extended size, with the centre origin at byte 32 and the metric at byte 33.
    if (row.shape.centre == CentreOrigin::none && row.shape.metric == Metric::inner_product) {
      EXPECT_EQ(p.settings.size(), c_settings_bytes);
    } else {
      ASSERT_EQ(p.settings.size(), c_settings_extended_bytes);
      EXPECT_EQ(p.settings[32], static_cast<std::uint8_t>(row.shape.centre));
      EXPECT_EQ(p.settings[33], static_cast<std::uint8_t>(row.shape.metric));
    }
    EXPECT_TRUE(std::ranges::equal(back.centre(), index.centre(),
                                   [](float a, float b) { return std::bit_cast<std::uint32_t>(a) ==
                                                                 std::bit_cast<std::uint32_t>(b); }));
    EXPECT_TRUE(std::ranges::equal(back.centreTerms(), index.centreTerms(),
                                   [](float a, float b) { return std::bit_cast<std::uint32_t>(a) ==
                                                                 std::bit_cast<std::uint32_t>(b); }));
    // Centre terms hold one float per payload when there is a centre, and none otherwise.
    EXPECT_EQ(back.centreTerms().size(), row.shape.centre == CentreOrigin::none ? 0u : back.payloadCount());
    expectSameAnswers(index, back);
    // Written again, it is the same file; through the file reader too.
    EXPECT_EQ(fileOf(back), file);
    const std::string path = dir.file("round.tqx");
    // save writes the layout that layoutFor picks, so the file matches the tagged image or the
    // classic one.
    ASSERT_TRUE(save(index, path.c_str()));
    EXPECT_EQ(testsupport::readFileBytes(path),
              layoutFor(index) == ImageLayout::tagged ? file : fileOf(index, ImageLayout::classic));
    // The tagged layout is chosen for a structured rotation, a centre or a non-inner-product
    // metric. A plain dense index is saved in the classic layout.
    EXPECT_EQ(layoutFor(index) == ImageLayout::tagged,
              row.shape.rotation == RotationKind::structured ||
                  row.shape.centre != CentreOrigin::none || row.shape.metric != Metric::inner_product);
    // Loading through the smallest reader window forces the section reads to cross window
    // boundaries.
    auto from_file = load(path.c_str(), Reader::c_min_window);
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(fileOf(from_file->index), file);
  }
}

TEST(TaggedImage, AnEmptyStructuredIndexIsASmallFile) {
  // The first argument is the build breadth, which the settings read below give back as
  // ef_construction = 64.
  auto index = Index::init(64, 3, RerankStore::sq8, RotationKind::structured);
  ASSERT_TRUE(index.has_value());
  const Bytes file = fileOf(*index);
  EXPECT_LE(file.size(), 4096u);
  EXPECT_EQ(layoutFor(*index), ImageLayout::tagged);
  // The prefix and settings as the layout describes them.
  EXPECT_EQ(u32At(file, 4), c_dim);
  EXPECT_EQ(u32At(file, 8), c_max_edges);
  EXPECT_EQ(u32At(file, 12), c_routing_bits);
  EXPECT_EQ(u32At(file, 16), c_settings_bytes);
  EXPECT_EQ(u64At(file, 24), 0u);   // N
  EXPECT_EQ(u64At(file, 32), 64u);  // ef_construction
  // Settings byte 28 is the store kind, 30 the rotation kind and 31 the number of rounds.
  EXPECT_EQ(file[24 + 28], 2);      // sq8
  EXPECT_EQ(file[24 + 30], 1);      // structured
  EXPECT_EQ(file[24 + 31], StructuredRotation::c_default_rounds);
}

// An index that is to learn its centre says so in its file while it is
// empty, and learns it after a load as it would have before; once its first
// vectors came without a centre, the file says none and a dense index is
// written in the classic layout again. The classic layout refuses a centre.
TEST(TaggedImage, WhetherAnIndexStillLearnsItsCentre) {
  // c_centre_sample vectors are enough for the centre to be learned from the first batch.
  const auto data = testdata::clustered(c_centre_sample, 4, 0, 6);
  std::vector<std::uint64_t> ids(c_centre_sample);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  struct Row {
    const char* name;
    RotationKind rotation;
    std::size_t first_batch;  // 0: none
    std::uint8_t centre_byte;
    ImageLayout layout;
  };
  const Row rows[] = {
      {"structured, empty", RotationKind::structured, 0, c_centre_pending, ImageLayout::tagged},
      {"dense, empty", RotationKind::dense, 0, c_centre_pending, ImageLayout::tagged},
      {"dense, a small first batch", RotationKind::dense, 10, 0, ImageLayout::classic},
      {"structured, a small first batch", RotationKind::structured, 10, 0, ImageLayout::tagged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Index index = buildIndex({RerankStore::sq8, row.rotation, false, 0});
    // The index learns its centre from its first batch unless the first vectors arrive without
    // one.
    index.setLearnsCentre(true);
    if (row.first_batch > 0) {
      ASSERT_TRUE(index.addBatch(std::span(ids).first(row.first_batch), data.data(), 1));
    }
    // A dense index whose first batch came without a centre records none, and so it is written in
    // the classic layout.
    ASSERT_EQ(layoutFor(index), row.layout);
    const Bytes file = fileOf(index, row.layout);
    auto loaded = deserialize(file);
    ASSERT_TRUE(loaded.has_value());
    // Only an index that was still empty when written goes on learning its centre after loading.
    EXPECT_EQ(loaded->index.learnsCentre(), row.first_batch == 0);
    if (row.layout == ImageLayout::tagged) {
      const Parts p = takeApart(file);
      // A centre byte of 0 means the base settings size; a pending centre needs the extended
      // settings.
      EXPECT_EQ(p.settings.size(), row.centre_byte == 0 ? c_settings_bytes : c_settings_extended_bytes);
      if (row.centre_byte != 0) {
        EXPECT_EQ(p.settings[32], row.centre_byte);
      }
    }
    if (row.first_batch == 0) {
      // The loaded index learns from its first batch as the original does.
      ASSERT_TRUE(index.addBatch(ids, data.data(), 1));
      ASSERT_TRUE(loaded->index.addBatch(ids, data.data(), 1));
      EXPECT_EQ(loaded->index.centreOrigin(), CentreOrigin::learned);
      EXPECT_EQ(fileOf(loaded->index), fileOf(index));
      // The classic layout has no room for a centre, and serialize refuses it with
      // Error::Unexpected.
      EXPECT_EQ(serialize(index, noLabels(index), ImageLayout::classic).error(), Error::Unexpected);
    }
  }
}

TEST(TaggedImage, EveryCheckRefusesItsDamage) {
  // Centred, so that the centre's checks are reached too.
  Index index =
      buildIndex({RerankStore::sq8, RotationKind::structured, true, 60, CentreOrigin::given});
  const Bytes file = fileOf(index);
  const Parts base = takeApart(file);
  // The settings follow the prefix, and the table follows the settings.
  const std::size_t settings_at = c_tagged_prefix_bytes;
  const std::size_t table_at = settings_at + base.settings.size();
  const std::uint64_t n = index.payloadCount();

  // One kind of damage: how to make the bytes, what deserialize should return, and optionally the
  // failure text expected.
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::optional<Error> expected;  // nullopt: loads
    // The check that refuses it, when named; for an image that loads, a
    // reason its answers may differ from the original's.
    const char* check = nullptr;
  };
  const Error corrupt = Error::CorruptIndex;
  // A change to the bytes of the image, resealed.
  const auto patched = [&](std::function<void(Bytes&)> f) {
    return [&file, f] {
      Bytes b(file.begin(), file.end() - std::ptrdiff_t(c_trailer_bytes));
      f(b);
      seal(b);
      return b;
    };
  };
  // A change to the parts, encoded again.
  const auto rebuilt = [&](std::function<void(Parts&)> f) {
    return [&base, f] {
      Parts p = base;
      f(p);
      return encode(p);
    };
  };
  const auto section = [&](SectionTag tag) { return find(base, tag); };
  const Case cases[] = {
      {"unchanged", [&] { return file; }, std::nullopt},
      {"encoded again unchanged", rebuilt([](Parts&) {}), std::nullopt},
      {"no trailer", [&] { return Bytes(file.begin(), file.end() - std::ptrdiff_t(c_trailer_bytes)); },
       corrupt},
      {"dimension 0", patched([](Bytes& b) { putU32(b, 4, 0); }), Error::DimensionMismatch},
      {"dimension past the bound", patched([](Bytes& b) { putU32(b, 4, 16385); }),
       Error::DimensionMismatch},
      {"dimension 3000 beside routing bits 3072 (its width is 3008)",
       patched([](Bytes& b) { putU32(b, 4, 3000); }), Error::RoutingBitsMismatch},
      {"dimension 3071 with every record of width 3072: the centre is a float too long",
       patched([](Bytes& b) { putU32(b, 4, 3071); }), corrupt},
      {"max edges 16", patched([](Bytes& b) { putU32(b, 8, 16); }), Error::MaxEdgesMismatch},
      {"routing bits 1024", patched([](Bytes& b) { putU32(b, 12, 1024); }),
       Error::RoutingBitsMismatch},
      {"ends inside the prefix", patched([](Bytes& b) { b.resize(22); }), corrupt},
      {"ends inside the settings", patched([](Bytes& b) { b.resize(40); }), corrupt},
      {"settings of 24 bytes", patched([](Bytes& b) { putU32(b, 16, 24); }), corrupt},
      {"settings of 36 bytes", patched([](Bytes& b) { putU32(b, 16, 36); }), corrupt},
      {"settings of 8 KiB", patched([](Bytes& b) { putU32(b, 16, 8192); }), corrupt},
      {"longer settings, zero", rebuilt([](Parts& p) { p.settings.resize(48, 0); }), std::nullopt},
      {"longer settings, not zero",
       rebuilt([](Parts& p) {
         // The base settings here are already extended, because the index is centred. Growing them
         // to 48 bytes with zeros loads, while a nonzero byte at 40 is refused.
         p.settings.resize(48, 0);
         p.settings[40] = 1;
       }),
       corrupt},
      {"store kind 3", patched([&](Bytes& b) { b[settings_at + 28] = 3; }), corrupt},
      {"rotation kind 2", patched([&](Bytes& b) { b[settings_at + 30] = 2; }), corrupt},
      {"dense kind over a sign section", patched([&](Bytes& b) { b[settings_at + 30] = 0; }),
       corrupt},
      {"0 rounds", patched([&](Bytes& b) { b[settings_at + 31] = 0; }), corrupt},
      {"9 rounds", patched([&](Bytes& b) { b[settings_at + 31] = 9; }), corrupt},
      {"rounds unlike the sign section", patched([&](Bytes& b) { b[settings_at + 31] = 2; }),
       corrupt},
      {"N above the input's bound", patched([&](Bytes& b) { putU64(b, settings_at, 1u << 20); }),
       corrupt},
      {"N one less", patched([&](Bytes& b) { putU64(b, settings_at, n - 1); }), corrupt},
      {"entry_id = N", patched([&](Bytes& b) { putU64(b, settings_at + 16, n); }), corrupt},
      {"33 layers", patched([&](Bytes& b) { putU32(b, settings_at + 24, 33); }), corrupt},
      {"calibration flag off", patched([&](Bytes& b) { b[settings_at + 29] = 0; }), corrupt},
      {"65 sections", patched([](Bytes& b) { putU32(b, 20, 65); }), corrupt},
      {"ends inside the table", patched([&](Bytes& b) { b.resize(table_at + 30); }), corrupt},
      {"offset not aligned",
       patched([&](Bytes& b) { putU64(b, table_at + 8, u64At(b, table_at + 8) + 8); }), corrupt},
      {"sections overlap",
       rebuilt([&](Parts& p) { p.sections[1].offset = u64At(file, table_at + 8); }), corrupt},
      {"sections out of order",
       rebuilt([&](Parts& p) { std::swap(p.sections[2], p.sections[3]); }), std::nullopt},
      {"section inside the table", patched([&](Bytes& b) { putU64(b, table_at + 8, 192); }),
       corrupt},
      {"section past the end",
       patched([&](Bytes& b) { putU64(b, table_at + 16, u64At(b, table_at + 16) + (1u << 30)); }),
       corrupt},
      {"unknown flag", patched([&](Bytes& b) { putU32(b, table_at + 4, 2); }), corrupt},
      {"unknown section",
       rebuilt([](Parts& p) { p.sections.push_back({99, 0, Bytes(100, 7), {}, {}}); }), corrupt},
      {"unknown skippable section",
       rebuilt([](Parts& p) {
         // An unknown tag placed after the first section loads when it is flagged skippable. The
         // same tag without the flag is refused in the case before.
         p.sections.insert(p.sections.begin() + 1, {99, c_section_skippable, Bytes(100, 7), {}, {}});
       }),
       std::nullopt},
      {"a section twice",
       rebuilt([&](Parts& p) { p.sections.push_back(p.sections[section(SectionTag::labels)]); }),
       corrupt},
      {"deletions missing",
       rebuilt([&](Parts& p) { p.sections.erase(p.sections.begin() + std::ptrdiff_t(section(SectionTag::deletions))); }),
       corrupt},
      {"deletions made skippable",
       rebuilt([&](Parts& p) {
         // Renaming the deletions to a skippable unknown tag leaves the index without deletions,
         // which the reader refuses.
         p.sections[section(SectionTag::deletions)].tag = 99;
         p.sections[section(SectionTag::deletions)].flags = c_section_skippable;
       }),
       corrupt},
      {"a store not called for",
       patched([&](Bytes& b) { b[settings_at + 28] = 0; }), corrupt},
      {"sign section of the wrong length",
       rebuilt([&](Parts& p) { p.sections[section(SectionTag::structured_rotation)].content.resize(256); }),
       corrupt},
      {"deletions longer than their contents",
       rebuilt([&](Parts& p) {
         // The content grows by 8 zero bytes, and the table length follows it.
         p.sections[section(SectionTag::deletions)].content.resize(
             p.sections[section(SectionTag::deletions)].content.size() + 8, 0);
       }),
       corrupt},
      {"deletions shorter than their contents",
       rebuilt([&](Parts& p) {
         const std::size_t d = section(SectionTag::deletions);
         // The table states 8 bytes fewer than the content, while encode still lays out the next
         // section after the full content.
         p.sections[d].length = p.sections[d].content.size() - 8;
       }),
       corrupt},
      {"payloads cut short",
       rebuilt([&](Parts& p) { p.sections[section(SectionTag::payloads)].content.resize(1172); }),
       corrupt},
      {"neighbour id = N",
       rebuilt([&](Parts& p) {
         // The first node of layer 0: count u64, id u64, 48 code words,
         // edge count u32, then its first neighbour.
         putU64(p.sections[section(SectionTag::graph)].content, 8 + 8 + 384 + 4, n);
       }),
       corrupt},
      {"deleted id = N",
       rebuilt([&](Parts& p) { putU64(p.sections[section(SectionTag::deletions)].content, 8, n); }),
       corrupt},
      {"label longer than its section",
       rebuilt([&](Parts& p) { p.sections[section(SectionTag::labels)].content[0] = 9; }), corrupt},
      // The centre.
      {"centre byte 4", patched([&](Bytes& b) { b[settings_at + 32] = 4; }), corrupt,
       "unknown centre kind"},
      {"centre byte learned", patched([&](Bytes& b) { b[settings_at + 32] = 1; }), std::nullopt},
      {"centre byte 0 beside a centre",
       patched([&](Bytes& b) { b[settings_at + 32] = 0; }), corrupt,
       "a centre section without a centre in the settings"},
      {"settings of 32 bytes beside a centre",
       rebuilt([](Parts& p) { p.settings.resize(c_settings_bytes); }), corrupt,
       "a centre section without a centre in the settings"},
      {"still to learn, with vectors", patched([&](Bytes& b) { b[settings_at + 32] = 3; }),
       corrupt, "an index that holds vectors is still to learn its centre"},
      {"the byte after the metric's", patched([&](Bytes& b) { b[settings_at + 34] = 1; }), corrupt,
       "settings made for a newer version"},
      {"metric 3", patched([&](Bytes& b) { b[settings_at + 33] = 3; }), corrupt, "unknown metric"},
      {"metric 255", patched([&](Bytes& b) { b[settings_at + 33] = 255; }), corrupt,
       "unknown metric"},
      {"metric cosine", patched([&](Bytes& b) { b[settings_at + 33] = 1; }), std::nullopt,
       "the queries are then scaled: other answers"},
      {"centre missing",
       rebuilt([&](Parts& p) { p.sections.erase(p.sections.begin() + std::ptrdiff_t(section(SectionTag::centre))); }),
       corrupt, "the settings name a centre the sections lack"},
      {"centre terms missing",
       rebuilt([&](Parts& p) {
         p.sections.erase(p.sections.begin() + std::ptrdiff_t(section(SectionTag::centre_terms)));
       }),
       corrupt, "the settings name a centre the sections lack"},
      {"centre one float short",
       rebuilt([&](Parts& p) { p.sections[section(SectionTag::centre)].content.resize(c_dim * sizeof(float) - 4); }),
       corrupt, "the centre section is not one float per component long"},
      {"centre terms one float short",
       rebuilt([&](Parts& p) {
         // With n payloads the section should hold 4n bytes. For n = 60, it gets 236 here and 244
         // in the next case instead of 240.
         p.sections[section(SectionTag::centre_terms)].content.resize(4 * (n - 1));
       }),
       corrupt, "the centre terms section is not one float per vector long"},
      {"centre terms one float long",
       rebuilt([&](Parts& p) {
         p.sections[section(SectionTag::centre_terms)].content.resize(4 * (n + 1));
       }),
       corrupt, "the centre terms section is not one float per vector long"},
      {"a NaN in the centre",
       rebuilt([&](Parts& p) {
         // Byte offset 4 * 100 is component 100 of the centre. The bit pattern written there is
         // the one this case names a NaN.
         putU32(p.sections[section(SectionTag::centre)].content, 4 * 100, 0x7fc00000u);
       }),
       corrupt, "the centre is not finite"},
      {"an infinite centre component",
       rebuilt([&](Parts& p) {
         // Byte offset 4 * 3071 is the last of the 3072 components.
         putU32(p.sections[section(SectionTag::centre)].content, 4 * 3071, 0xff800000u);
       }),
       corrupt, "the centre is not finite"},
      {"a NaN centre term", rebuilt([&](Parts& p) {
         // The first vector's term is replaced. The reader accepts a non-finite term, while it
         // refuses a non-finite centre.
         putU32(p.sections[section(SectionTag::centre_terms)].content, 0, 0x7fc00000u);
       }),
       std::nullopt, "a vector with a NaN component has a NaN term, and loads"},
  };
  testsupport::TempDir dir;
  const std::string path = dir.file("damaged.tqx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its bytes only when run, from `file` or `base`, which stay unchanged across
    // cases.
    const Bytes b = c.make();
    FailureInfo why;
    auto loaded = deserialize(b, &why);
    if (c.expected) {
      // An image that loads becomes nullopt here, so it fails a case that expects an error.
      EXPECT_EQ(loaded.has_value() ? std::nullopt : std::optional(loaded.error()), c.expected);
      if (c.check != nullptr && !loaded) {
        // The failure text is compared only when the case names one and the load failed.
        EXPECT_STREQ(why.what, c.check);
      }
    } else {
      ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
      // A loadable case that names a reason may answer differently, so only the cases without one
      // are compared with the original.
      if (c.check == nullptr) expectSameAnswers(index, loaded->index);
    }
    // The file reader, through its smallest window, agrees.
    writeFile(path, b);
    auto from_file = load(path.c_str(), Reader::c_min_window);
    // Reading the same bytes from a file gives the same success and, on failure, the same error as
    // reading them from memory.
    ASSERT_EQ(from_file.has_value(), loaded.has_value());
    if (!loaded) {
      EXPECT_EQ(from_file.error(), loaded.error());
    }
  }
  // A flipped bit anywhere is caught by the checksum.
  Bytes flipped = file;
  // One bit in the middle is flipped without resealing, so only the checksum can catch it.
  flipped[file.size() / 2] ^= 0x10;
  EXPECT_EQ(deserialize(flipped).error(), Error::CorruptIndex);
}

}  // namespace
}  // namespace korvane
