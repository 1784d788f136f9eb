/*
 * Turns an Index and its labels into an image in one of two layouts: the classic one (a fixed
 * header, the dense rotation, then sections in a fixed order) or the tagged one (a prefix, a
 * settings record, a table of sections, then sections each starting at an aligned offset). The
 * size helpers give each section's byte count, and the section writers must emit exactly that many
 * bytes, so that imageSize matches what writeImage writes and serialize can reserve it up front.
 * Both layouts end with a trailer that holds the byte count and checksum of everything before it,
 * both taken from the Writer. writeImage checks the labels and the per-vector arrays against the
 * payload count before writing anything, and layoutFor picks classic only when the index fits that
 * layout.
 */
#include "format/image_writer.h"

#include <limits>

#include "util/alloc.h"

namespace korvane {

namespace {

// Bytes of the rerank section for the kind written to the header.
std::uint64_t storeBytes(const Index& index, std::uint8_t kind) noexcept {
  // A kind of 0, or any value that is neither fp32 nor sq8, gives 0 bytes, so no section is
  // counted. For example, 10 payloads with fp32 give 10 * fp32FileBytes(width).
  const std::uint64_t n = index.payloadCount();
  switch (kind) {
    case static_cast<std::uint8_t>(RerankStore::fp32):
      return n * fp32FileBytes(index.width());
    case static_cast<std::uint8_t>(RerankStore::sq8):
      return n * sq8FileBytes(index.width());
    default:
      return 0;
  }
}

std::uint8_t storeKind(const Index& index) noexcept {
  // 0 means no rerank store; otherwise the enum's own value. The header byte and the choice of
  // section both come from this.
  return index.hasRerankStore() ? static_cast<std::uint8_t>(index.rerankStore()) : 0;
}

// ---- sections, shared by both layouts ----

std::uint64_t calibrationBytes(const Index& index) noexcept {
  // Zero when calibration is not frozen, which matches writeCalibration writing nothing in that
  // case.
  return index.calibFrozen() ? calibrationFileBytes(index.width()) : 0;
}

std::uint64_t payloadBytes(const Index& index) noexcept {
  // The count is multiplied as a 64-bit value.
  return index.payloadCount() * std::uint64_t{payloadFileBytes(index.width())};
}

std::uint64_t graphBytes(const Index& index) noexcept {
  const RoutingGraph& g = index.routing();
  const std::size_t node_bytes = nodeFileBytes(index.width());
  // Per layer, an 8-byte node count, then for each node a fixed record plus 8 bytes per neighbour,
  // as writeGraph emits. For example, one layer with two nodes holding 3 and 0 neighbours gives 8
  // + 2 * node_bytes + 24.
  std::uint64_t size = 0;
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    size += 8;
    for (const NodeLinks& links : g.layer(l).links) size += node_bytes + 8 * links.neighbors().size();
  }
  return size;
}

std::uint64_t deletionBytes(const Index& index) noexcept {
  // An 8-byte count plus 8 bytes per deleted slot, as writeDeletions emits.
  return 8 + 8 * std::uint64_t{index.tombstones().count()};
}

std::uint64_t labelBytes(std::span<const Label> labels) noexcept {
  // Each label takes a 2-byte length prefix plus its bytes, so a 2-byte label costs 4.
  std::uint64_t size = 0;
  for (const Label& label : labels) size += 2 + label.size();
  return size;
}

Status writeCalibration(const Index& index, Writer& w) noexcept {
  // The shift vector goes first and the scale vector second; writeImage has already checked that
  // both are width long.
  if (!index.calibFrozen()) return ok();
  if (auto s = w.raw(asBytes(index.calibShift())); !s) return s;
  return w.raw(asBytes(index.calibScale()));
}

// The payloads: each user id, then its record as it is held (the file's
// own layout on a little-endian machine, which coding.h requires).
Status writePayloads(const Index& index, Writer& w) noexcept {
  const PayloadStore& payloads = index.payloads();
  // The buffer is sized for the largest dimension so that one stack array serves any width. Each
  // record is the 8-byte id followed by recordBytes bytes, sent in a single raw call.
  std::array<std::uint8_t, payloadFileBytes(c_max_dim)> record;
  const std::size_t bytes = payloads.recordBytes();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    storeLe<std::uint64_t>(record.data(), payloads.id(i));
    std::memcpy(record.data() + 8, payloads.record(i), bytes);
    if (auto s = w.raw(std::span(record).first(8 + bytes)); !s) return s;
  }
  return ok();
}

Status writeStore(const Index& index, std::uint8_t kind, Writer& w) noexcept {
  // For fp32, each vector's width original floats. For sq8, all the code rows come first and then
  // all the per-vector scales, not interleaved. Any other kind writes nothing, which matches
  // storeBytes.
  const std::size_t n = index.payloadCount();
  const std::size_t width = index.width();
  if (kind == static_cast<std::uint8_t>(RerankStore::fp32)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = w.raw(asBytes(std::span(index.original(i), width))); !s) return s;
    }
  }
  if (kind == static_cast<std::uint8_t>(RerankStore::sq8)) {
    const Sq8Store& sq8 = index.sq8();
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = w.raw(asBytes(std::span(sq8.codes(i), width))); !s) return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = w.f32(sq8.scale(i)); !s) return s;
    }
  }
  return ok();
}

// One float per vector, as held.
Status writeFloats(const SlotArray<float>& values, std::size_t n, Writer& w) noexcept {
  // Only the first n values are written, so the caller must hold at least n.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto s = w.f32(values[i]); !s) return s;
  }
  return ok();
}

// The graph: each node record with only its valid neighbours.
Status writeGraph(const Index& index, Writer& w) noexcept {
  const RoutingGraph& g = index.routing();
  // Node record: the 8-byte id, the routing code words, a 4-byte neighbour count, and then, from
  // node_bytes onward, each neighbour widened to 8 bytes. The buffer is sized for the largest
  // dimension and the most edges.
  const std::size_t code_bytes = g.codeWords() * sizeof(std::uint64_t);
  const std::size_t node_bytes = nodeFileBytes(index.width());
  std::array<std::uint8_t, nodeFileBytes(c_max_dim) + 8 * c_max_edges> node_record;
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    const Layer& layer = g.layer(l);
    // The layer's node count comes before its nodes; graphBytes counts these 8 bytes.
    if (auto s = w.integer<std::uint64_t>(layer.size()); !s) return s;
    for (std::size_t slot = 0; slot < layer.size(); ++slot) {
      const std::span<const std::uint32_t> neighbors = layer.links[slot].neighbors();
      storeLe<std::uint64_t>(node_record.data(), layer.idAt(slot));
      std::memcpy(node_record.data() + 8, layer.codeWordsAt(slot), code_bytes);
      storeLe<std::uint32_t>(node_record.data() + 8 + code_bytes,
                             static_cast<std::uint32_t>(neighbors.size()));
      for (std::size_t e = 0; e < neighbors.size(); ++e) {
        storeLe<std::uint64_t>(node_record.data() + node_bytes + 8 * e, neighbors[e]);
      }
      const std::size_t bytes = node_bytes + 8 * neighbors.size();
      if (auto s = w.raw(std::span(node_record).first(bytes)); !s) return s;
    }
  }
  return ok();
}

// The deletion list, ascending.
Status writeDeletions(const Index& index, Writer& w) noexcept {
  const Tombstones& tombstones = index.tombstones();
  // The count comes first, then each set index. forEachSet's callback cannot stop the walk, so the
  // first failure is kept in `listed` and every write after it is skipped.
  if (auto s = w.integer<std::uint64_t>(tombstones.count()); !s) return s;
  Status listed = ok();
  tombstones.forEachSet([&](std::size_t i) {
    if (listed) listed = w.integer<std::uint64_t>(i);
  });
  return listed;
}

Status writeLabels(std::span<const Label> labels, Writer& w) noexcept {
  for (const Label& label : labels) {
    // The length goes as a 2-byte prefix. writeImage has already refused any label longer than
    // c_max_label_bytes.
    if (auto s = w.integer(static_cast<std::uint16_t>(label.size())); !s) return s;
    if (auto s = w.raw(label); !s) return s;
  }
  return ok();
}

// The trailer: the checksum of every byte before it.
Status writeTrailer(Writer& w) noexcept {
  // Layout: the magic, the version at offset 4, the covered byte count at 8 and the checksum at
  // 16. written() and checksum() are read before the trailer itself is written, so they cover only
  // the bytes before it.
  std::array<std::uint8_t, c_trailer_bytes> trailer;
  std::memcpy(trailer.data(), trailer_magic.data(), trailer_magic.size());
  storeLe<std::uint32_t>(&trailer[4], c_trailer_version);
  storeLe<std::uint64_t>(&trailer[8], w.written());
  storeLe<std::uint64_t>(&trailer[16], w.checksum());
  return w.raw(trailer);
}

// ---- the tagged layout ----

// The settings' centre byte: where the centre came from, or whether the
// index will learn one.
std::uint8_t centreByte(const Index& index) noexcept {
  // The origin when a centre exists, the pending marker when the index will learn one, and 0
  // otherwise.
  if (index.hasCentre()) return static_cast<std::uint8_t>(index.centreOrigin());
  return index.learnsCentre() ? c_centre_pending : 0;
}

// The length of the settings record: its first 32 bytes while every later
// field is 0, so that such files are the same as before those fields were.
std::size_t settingsBytes(const Index& index) noexcept {
  // The extended record is used when the centre byte is non-zero or the metric is not inner
  // product; an inner-product index with no centre gets c_settings_bytes.
  const bool extended = centreByte(index) != 0 || index.metric() != Metric::inner_product;
  return extended ? c_settings_extended_bytes : c_settings_bytes;
}

// The offset is left 0 by add and filled in by planSections once every length is known.
struct Section {
  SectionTag tag;
  std::uint64_t length;
  std::uint64_t offset = 0;
};

std::uint64_t alignUp(std::uint64_t n) noexcept {
  // Rounds n up to the next multiple of c_section_alignment; a value that is already a multiple is
  // unchanged.
  return (n + c_section_alignment - 1) / c_section_alignment * c_section_alignment;
}

// The sections of `index` in the tagged layout, in file order, with their
// offsets; returns their number.
std::size_t planSections(const Index& index, std::span<const Label> labels,
                         std::array<Section, c_known_sections>& out) noexcept {
  // The order of the add calls is the file order, and writeTagged writes the sections in this same
  // order. Centre terms are present when the index holds some, or when it has a centre and the
  // metric is not l2; norms are present only for l2.
  std::size_t count = 0;
  const auto add = [&](SectionTag tag, std::uint64_t length) { out[count++] = {tag, length}; };
  if (index.calibFrozen()) add(SectionTag::calibration, calibrationBytes(index));
  if (index.rotation().isDense()) {
    add(SectionTag::dense_rotation, rotationFileBytes(index.width()));
  } else {
    add(SectionTag::structured_rotation, index.rotation().structured().memoryBytes());
  }
  if (index.hasCentre()) add(SectionTag::centre, index.dim() * sizeof(float));
  add(SectionTag::payloads, payloadBytes(index));
  if (!index.centreTerms().empty() || (index.hasCentre() && index.metric() != Metric::l2)) {
    add(SectionTag::centre_terms, index.payloadCount() * sizeof(float));
  }
  if (index.metric() == Metric::l2) add(SectionTag::norms, index.payloadCount() * sizeof(float));
  const std::uint8_t kind = storeKind(index);
  if (kind != 0) add(SectionTag::rerank_store, storeBytes(index, kind));
  add(SectionTag::graph, graphBytes(index));
  add(SectionTag::deletions, deletionBytes(index));
  add(SectionTag::labels, labelBytes(labels));
  // The first section follows the prefix, the settings and one table entry per section. Each
  // section then starts at the aligned end of the one before it, so any gap is smaller than the
  // alignment.
  std::uint64_t at = c_tagged_prefix_bytes + settingsBytes(index) + c_table_entry_bytes * count;
  for (std::size_t i = 0; i < count; ++i) {
    out[i].offset = alignUp(at);
    at = out[i].offset + out[i].length;
  }
  return count;
}

Status writeZeros(Writer& w, std::uint64_t count) noexcept {
  // Enough for any gap before an aligned offset, since planSections never leaves a gap as large as
  // the alignment.
  static constexpr std::array<std::uint8_t, c_section_alignment> zeros{};
  return w.raw(std::span(zeros).first(static_cast<std::size_t>(count)));
}

Status writeTagged(const Index& index, std::span<const Label> labels, Writer& w) noexcept {
  const RoutingGraph& g = index.routing();
  std::array<Section, c_known_sections> sections;
  const std::size_t count = planSections(index, labels, sections);
  const std::size_t settings_bytes = settingsBytes(index);

  // Zero-initialised and sized for the extended settings. Only prefix plus settings_bytes are
  // written, so bytes 32 and 33 are dropped just when settingsBytes chose the short record.
  std::array<std::uint8_t, c_tagged_prefix_bytes + c_settings_extended_bytes> head{};
  std::memcpy(head.data(), tagged_magic.data(), tagged_magic.size());
  storeLe<std::uint32_t>(&head[4], static_cast<std::uint32_t>(index.dim()));
  storeLe<std::uint32_t>(&head[8], c_max_edges);
  storeLe<std::uint32_t>(&head[12], static_cast<std::uint32_t>(index.width()));
  storeLe<std::uint32_t>(&head[16], static_cast<std::uint32_t>(settings_bytes));
  storeLe<std::uint32_t>(&head[20], static_cast<std::uint32_t>(count));
  std::uint8_t* settings = head.data() + c_tagged_prefix_bytes;
  // The settings follow the same field order as the classic header from its offset 16: count,
  // ef_construction, entry id, layer count, store kind, calibrated.
  storeLe<std::uint64_t>(settings, index.payloadCount());
  storeLe<std::uint64_t>(settings + 8, g.efConstruction());
  storeLe<std::uint64_t>(settings + 16, g.entryId());
  storeLe<std::uint32_t>(settings + 24, static_cast<std::uint32_t>(g.layerCount()));
  settings[28] = storeKind(index);
  settings[29] = index.calibFrozen() ? 1 : 0;
  settings[30] = static_cast<std::uint8_t>(index.rotation().kind());
  // Rounds apply only to the structured rotation; the dense one records 0.
  settings[31] = index.rotation().isDense()
                     ? 0
                     : static_cast<std::uint8_t>(index.rotation().structured().rounds());
  settings[32] = centreByte(index);
  settings[33] = static_cast<std::uint8_t>(index.metric());
  if (auto s = w.raw(std::span(head).first(c_tagged_prefix_bytes + settings_bytes)); !s) return s;
  for (std::size_t i = 0; i < count; ++i) {
    // Entry: the tag at 0, the offset at 8 and the length at 16; bytes 4 to 7 stay zero.
    std::array<std::uint8_t, c_table_entry_bytes> entry{};
    storeLe<std::uint32_t>(&entry[0], static_cast<std::uint32_t>(sections[i].tag));
    storeLe<std::uint64_t>(&entry[8], sections[i].offset);
    storeLe<std::uint64_t>(&entry[16], sections[i].length);
    if (auto s = w.raw(entry); !s) return s;
  }

  for (std::size_t i = 0; i < count; ++i) {
    // This pads up to the planned offset. It relies on every earlier section having written
    // exactly its planned length, or the subtraction would not give the gap.
    if (auto s = writeZeros(w, sections[i].offset - w.written()); !s) return s;
    Status wrote = ok();
    switch (sections[i].tag) {
      case SectionTag::calibration:
        wrote = writeCalibration(index, w);
        break;
      case SectionTag::dense_rotation:
        wrote = w.raw(asBytes(index.rotation().rows()));
        break;
      case SectionTag::structured_rotation:
        wrote = w.raw(asBytes(index.rotation().structured().signs()));
        break;
      case SectionTag::payloads:
        wrote = writePayloads(index, w);
        break;
      case SectionTag::rerank_store:
        wrote = writeStore(index, storeKind(index), w);
        break;
      case SectionTag::graph:
        wrote = writeGraph(index, w);
        break;
      case SectionTag::deletions:
        wrote = writeDeletions(index, w);
        break;
      case SectionTag::labels:
        wrote = writeLabels(labels, w);
        break;
      case SectionTag::centre:
        wrote = w.raw(asBytes(index.centre()));
        break;
      case SectionTag::centre_terms:
        wrote = writeFloats(index.centreTerms(), index.payloadCount(), w);
        break;
      case SectionTag::norms:
        wrote = writeFloats(index.norms(), index.payloadCount(), w);
        break;
    }
    if (!wrote) return wrote;
  }
  // The trailer follows the last section directly, with no padding.
  if (auto s = writeTrailer(w); !s) return s;
  return w.flush();
}

}  // namespace

ImageLayout layoutFor(const Index& index) noexcept {
  // Classic only for a dense rotation, the short settings record and a dimension equal to c_dim.
  const bool classic = index.rotation().isDense() && settingsBytes(index) == c_settings_bytes &&
                       index.dim() == c_dim;
  return classic ? ImageLayout::classic : ImageLayout::tagged;
}

std::uint64_t imageSize(const Index& index, std::span<const Label> labels,
                        ImageLayout layout) noexcept {
  // planSections always adds a rotation, payloads, graph, deletions and labels, so count is at
  // least 5 and the last section's end plus the trailer is the whole size.
  if (layout == ImageLayout::tagged) {
    std::array<Section, c_known_sections> sections;
    const std::size_t count = planSections(index, labels, sections);
    return sections[count - 1].offset + sections[count - 1].length + c_trailer_bytes;
  }
  // The classic layout has no padding: the header, the rotation, the optional calibration, then
  // the remaining sections and the trailer back to back.
  std::uint64_t size = c_header_bytes + c_rotation_bytes + calibrationBytes(index);
  size += payloadBytes(index) + storeBytes(index, storeKind(index));
  size += graphBytes(index) + deletionBytes(index) + labelBytes(labels);
  return size + c_trailer_bytes;
}

std::uint64_t imageSize(const Index& index, std::span<const Label> labels) noexcept {
  return imageSize(index, labels, layoutFor(index));
}

Status writeImage(const Index& index, std::span<const Label> labels, Writer& w,
                  ImageLayout layout) noexcept {
  const std::uint64_t n = index.payloadCount();
  const RoutingGraph& g = index.routing();
  // Every check here runs before any byte is written, so a refused index leaves the writer
  // untouched; each returns Unexpected.
  if (labels.size() != n) return std::unexpected(Error::Unexpected);
  for (const Label& label : labels) {
    if (label.size() > c_max_label_bytes) return std::unexpected(Error::Unexpected);
  }
  const bool calibrated = index.calibFrozen();
  if (calibrated &&
      (index.calibShift().size() != index.width() || index.calibScale().size() != index.width())) {
    return std::unexpected(Error::Unexpected);
  }
  const bool l2 = index.metric() == Metric::l2;
  // Centre terms must match the count when there is a centre and the metric is not l2.
  if (index.hasCentre() && !l2 && index.centreTerms().size() != n) {
    return std::unexpected(Error::Unexpected);
  }
  if (l2 && index.norms().size() != n) return std::unexpected(Error::Unexpected);
  // The layout above has room for none of another rotation, a centre and
  // another metric.
  if (layout == ImageLayout::classic && layoutFor(index) != ImageLayout::classic) {
    return std::unexpected(Error::Unexpected);
  }
  if (layout == ImageLayout::tagged) return writeTagged(index, labels, w);
  const std::uint8_t kind = storeKind(index);

  // Header.
  std::array<std::uint8_t, c_header_bytes> header{};
  // The header is zero-initialised, so bytes past 45 stay zero. It stores the fixed constants, not
  // the index's values; layoutFor has ensured that the dimension equals c_dim.
  std::memcpy(header.data(), magic.data(), magic.size());
  storeLe<std::uint32_t>(&header[4], c_dim);
  storeLe<std::uint32_t>(&header[8], c_max_edges);
  storeLe<std::uint32_t>(&header[12], c_routing_bits);
  storeLe<std::uint64_t>(&header[16], n);
  storeLe<std::uint64_t>(&header[24], g.efConstruction());
  storeLe<std::uint64_t>(&header[32], g.entryId());
  storeLe<std::uint32_t>(&header[40], static_cast<std::uint32_t>(g.layerCount()));
  header[44] = kind;
  header[45] = calibrated ? 1 : 0;
  if (auto s = w.raw(header); !s) return s;

  // This order is fixed for the classic layout: calibration, rotation, payloads, store, graph,
  // deletions, labels.
  if (auto s = writeCalibration(index, w); !s) return s;
  if (auto s = w.raw(asBytes(index.rotation().rows())); !s) return s;
  if (auto s = writePayloads(index, w); !s) return s;
  if (auto s = writeStore(index, kind, w); !s) return s;
  if (auto s = writeGraph(index, w); !s) return s;
  if (auto s = writeDeletions(index, w); !s) return s;
  if (auto s = writeLabels(labels, w); !s) return s;
  if (auto s = writeTrailer(w); !s) return s;
  return w.flush();
}

Status writeImage(const Index& index, std::span<const Label> labels, Writer& w) noexcept {
  return writeImage(index, labels, w, layoutFor(index));
}

std::expected<std::vector<std::uint8_t>, Error> serialize(const Index& index,
                                                          std::span<const Label> labels,
                                                          ImageLayout layout) noexcept {
  std::vector<std::uint8_t> bytes;
  // The check comes before the reservation, so a mismatched call allocates nothing. Reserving
  // imageSize up front reports OutOfMemory before any writing starts.
  if (labels.size() != index.payloadCount()) return std::unexpected(Error::Unexpected);
  if (auto s = tryReserve(bytes, imageSize(index, labels, layout)); !s) {
    return std::unexpected(s.error());
  }
  Writer w(bytes);
  // A classic request for an index that does not fit that layout fails here with Unexpected.
  if (auto s = writeImage(index, labels, w, layout); !s) return std::unexpected(s.error());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, Error> serialize(const Index& index,
                                                          std::span<const Label> labels) noexcept {
  return serialize(index, labels, layoutFor(index));
}

}  // namespace korvane
