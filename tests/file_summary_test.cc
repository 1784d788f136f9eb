// summarize (api/storage.h): what `korvane info` shows of an index file,
// gathered by the loader's own reader. One table of damaged files, in both
// layouts, each with what the summary must say: how much of the header was
// read, whether every section was, what follows the last section, and the
// state of the checksum; and that load refuses or accepts the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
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
using testsupport::u32At;
using testsupport::u64At;
using testsupport::writeFile;

// 60 vectors, two of them removed; dense (a matrix of arbitrary values:
// storage does not care whether it is orthonormal) or structured.
Index buildIndex(RotationKind rotation) {
  IndexParts parts;
  if (rotation == RotationKind::structured) {
    parts.rotation = std::move(*StructuredRotation::init(5));
  } else {
    auto rows = std::move(*Buffer<float>::make(c_dim * c_dim));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = float(i % 977) / 4096.0f;
    parts.rotation = RandomRotation::adopt(std::move(rows));
  }
  parts.routing = RoutingGraph::init(40);
  parts.rerank_store = RerankStore::sq8;
  Index index = std::move(*Index::assemble(std::move(parts)));
  const auto data = testdata::clustered(60, 4, 0, 6);
  std::vector<std::uint64_t> ids(60);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + i;
  EXPECT_TRUE(index.addBatch(ids, data.data(), 2));
  EXPECT_TRUE(index.remove(103));
  EXPECT_TRUE(index.remove(150));
  return index;
}



// Where the rerank store's bytes start: after the payloads in the classic
// layout, where the section table puts it in the tagged one.
std::size_t storeOffset(const Bytes& file, ImageLayout layout, std::uint64_t n) {
  if (layout == ImageLayout::classic) {
    return c_header_bytes + c_rotation_bytes + c_payload_bytes * n;
  }
  const std::uint32_t settings = u32At(file, 16), sections = u32At(file, 20);
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::size_t at = c_tagged_prefix_bytes + settings + c_table_entry_bytes * i;
    if (u32At(file, at) == static_cast<std::uint32_t>(SectionTag::rerank_store)) {
      return static_cast<std::size_t>(u64At(file, at + 8));
    }
  }
  ADD_FAILURE() << "no rerank store section";
  return 0;
}

// Makes the trailer (the last 24 bytes) match the bytes before it again.
void reseal(Bytes& b) {
  const std::uint64_t sum = korvane::Checksum::of({b.data(), b.size() - c_trailer_bytes});
  std::memcpy(b.data() + b.size() - 8, &sum, 8);
}

using Checksum = FileSummary::Checksum;

struct Case {
  const char* name;
  std::function<void(Bytes&, ImageLayout, std::uint64_t n)> damage;
  bool has_magic;
  std::uint8_t fields_read;  // c_fields: the whole header
  bool image_read;
  std::uint64_t bytes_after_image;
  Checksum checksum;
};

TEST(FileSummary, SaysWhatTheReaderFoundInEveryDamagedFile) {
  constexpr std::uint8_t all = ImageSummary::c_fields;
  const Case cases[] = {
      {"intact", [](Bytes&, ImageLayout, std::uint64_t) {}, true, all, true, 0,
       Checksum::verified},
      {"no trailer", [](Bytes& b, ImageLayout, std::uint64_t) { b.resize(b.size() - 24); },
       true, all, true, 0, Checksum::absent},
      {"trailer cut by a byte",
       [](Bytes& b, ImageLayout, std::uint64_t) { b.resize(b.size() - 1); }, true, all, true,
       23, Checksum::absent},
      {"trailer of another version",
       [](Bytes& b, ImageLayout, std::uint64_t) { putU32(b, b.size() - 20, 2); }, true, all,
       true, 0, Checksum::wrong},
      {"a flipped bit in the rerank store",
       [](Bytes& b, ImageLayout layout, std::uint64_t n) {
         b[storeOffset(b, layout, n) + 1000] ^= 0x10;
       },
       true, all, true, 0, Checksum::wrong},
      {"cut in half", [](Bytes& b, ImageLayout, std::uint64_t) { b.resize(b.size() / 2); },
       true, all, false, 0, Checksum::absent},
      {"made for another dimension",
       [](Bytes& b, ImageLayout, std::uint64_t) { putU32(b, 4, 20000); }, true,
       ImageSummary::f_max_edges, false, 0, Checksum::wrong},
      {"made for another dimension, with a matching checksum",
       [](Bytes& b, ImageLayout, std::uint64_t) {
         putU32(b, 4, 20000);
         reseal(b);
       },
       true, ImageSummary::f_max_edges, false, 0, Checksum::verified},
      {"made for another routing-code width",
       [](Bytes& b, ImageLayout, std::uint64_t) { putU32(b, 12, 1024); }, true,
       ImageSummary::f_vectors, false, 0, Checksum::wrong},
      {"header cut after the dimension",
       [](Bytes& b, ImageLayout, std::uint64_t) { b.resize(9); }, true,
       ImageSummary::f_max_edges, false, 0, Checksum::absent},
      {"wrong magic", [](Bytes& b, ImageLayout, std::uint64_t) { b[0] = 'X'; }, false, 0,
       false, 0, Checksum::wrong},
      {"three bytes", [](Bytes& b, ImageLayout, std::uint64_t) { b.resize(3); }, false, 0,
       false, 0, Checksum::absent},
  };

  testsupport::TempDir dir(/*in_memory=*/true);
  ASSERT_TRUE(dir.made());
  for (const RotationKind rotation : {RotationKind::dense, RotationKind::structured}) {
    const ImageLayout layout =
        rotation == RotationKind::dense ? ImageLayout::classic : ImageLayout::tagged;
    SCOPED_TRACE(layout == ImageLayout::classic ? "classic layout" : "tagged layout");
    const Index index = buildIndex(rotation);
    const std::string intact_path = dir.file("intact.korvane");
    ASSERT_TRUE(save(index, intact_path.c_str()));
    Bytes intact;
    {
      std::FILE* f = std::fopen(intact_path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      int c;
      while ((c = std::fgetc(f)) != EOF) intact.push_back(static_cast<std::uint8_t>(c));
      std::fclose(f);
    }
    std::vector<std::uint64_t> layers;
    for (std::size_t l = 0; l < index.routing().layerCount(); ++l) {
      layers.push_back(index.routing().layer(l).size());
    }

    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes file = intact;
      c.damage(file, layout, index.payloadCount());
      const std::string path = dir.file("damaged.korvane");
      writeFile(path, file);
      const auto s = summarize(path.c_str());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->file_bytes, file.size());
      EXPECT_EQ(s->image.has_magic, c.has_magic);
      EXPECT_EQ(s->image.fields_read, c.fields_read);
      EXPECT_EQ(s->image_read, c.image_read);
      EXPECT_EQ(s->bytes_after_image, c.bytes_after_image);
      EXPECT_EQ(s->checksum, c.checksum);
      if (c.has_magic) {
        EXPECT_EQ(s->image.layout, layout);
      }
      // Every field read is the file's; those after it are left at zero.
      const ImageSummary& h = s->image;
      if (h.hasRead(ImageSummary::f_dimension)) {
        EXPECT_EQ(h.dimension, u32At(file, 4));
      }
      if (h.hasRead(ImageSummary::f_max_edges)) {
        EXPECT_EQ(h.max_edges, c_max_edges);
      } else {
        EXPECT_EQ(h.max_edges, 0u);
      }
      if (h.hasRead(ImageSummary::f_routing_bits)) {
        EXPECT_EQ(h.routing_bits, u32At(file, 12));
      }
      if (h.hasRead(ImageSummary::f_vectors)) {
        EXPECT_EQ(h.vectors, 60u);
      } else {
        EXPECT_EQ(h.vectors, 0u);
      }
      if (h.hasRead(ImageSummary::f_rotation)) {
        EXPECT_EQ(h.ef_construction, 40u);
        EXPECT_EQ(h.entry_id, index.routing().entryId());
        EXPECT_EQ(h.layer_count, layers.size());
        EXPECT_EQ(h.store_kind, static_cast<std::uint8_t>(RerankStore::sq8));
        EXPECT_FALSE(h.calibrated);
        EXPECT_EQ(h.rotation_kind, static_cast<std::uint8_t>(rotation));
        EXPECT_EQ(h.rotation_rounds, rotation == RotationKind::dense
                                         ? 0u
                                         : index.rotation().structured().rounds());
      }
      if (c.image_read) {
        EXPECT_EQ(s->layer_nodes, layers);
        EXPECT_EQ(s->deleted, 2u);
      } else {
        EXPECT_TRUE(s->layer_nodes.empty());
        EXPECT_EQ(s->deleted, 0u);
      }
      // The loader accepts the intact file and an older writer's classic
      // file without a trailer, and refuses the rest; the summary describes
      // each either way.
      const bool loads =
          c.image_read && c.bytes_after_image == 0 &&
          (c.checksum == Checksum::verified ||
           (layout == ImageLayout::classic && c.checksum == Checksum::absent));
      EXPECT_EQ(load(path.c_str()).has_value(), loads);
    }
  }
}

// What cannot be read at all is a failure with the reason, as for load.
TEST(FileSummary, RefusesWhatIsNoRegularFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.made());
  FailureInfo why;
  const std::string missing = dir.file("missing.korvane");
  auto s = summarize(missing.c_str(), c_load_window, &why);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::Io);
  EXPECT_TRUE(why.failed_call);
  EXPECT_EQ(why.sys_error, ENOENT);
  why = FailureInfo{};
  s = summarize(dir.path().c_str(), c_load_window, &why);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::Io);
  EXPECT_NE(why.what, nullptr);
}

}  // namespace
}  // namespace korvane
