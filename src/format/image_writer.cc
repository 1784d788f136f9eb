#include "format/image_writer.h"

#include <limits>

#include "util/alloc.h"

namespace korvane {

namespace {

// Bytes of the rerank section for the kind written to the header.
std::uint64_t storeBytes(const Index& index, std::uint8_t kind) noexcept {
  const std::uint64_t n = index.payloadCount();
  switch (kind) {
    case static_cast<std::uint8_t>(RerankStore::fp32):
      return n * c_fp32_record_bytes;
    case static_cast<std::uint8_t>(RerankStore::sq8):
      return n * c_sq8_record_bytes;
    default:
      return 0;
  }
}

std::uint8_t storeKind(const Index& index) noexcept {
  return index.hasRerankStore() ? static_cast<std::uint8_t>(index.rerankStore()) : 0;
}

}  // namespace


std::uint64_t imageSize(const Index& index, std::span<const Label> labels) noexcept {
  const RoutingGraph& g = index.routing();
  std::uint64_t size = c_header_bytes + c_rotation_bytes;
  if (index.calibFrozen()) size += c_calibration_bytes;
  size += index.payloadCount() * c_payload_bytes;
  size += storeBytes(index, storeKind(index));
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    size += 8;
    for (const NodeLinks& links : g.layer(l).links) size += c_node_bytes + 8 * links.neighbors().size();
  }
  size += 8 + 8 * std::uint64_t{index.tombstones().count()};
  for (const Label& label : labels) size += 2 + label.size();
  return size + c_trailer_bytes;
}

Status writeImage(const Index& index, std::span<const Label> labels, Writer& w) noexcept {
  const std::uint64_t n = index.payloadCount();
  const RoutingGraph& g = index.routing();
  // The layout has no room for a centre: such an index is refused rather
  // than written without the centre its codes depend on.
  if (index.hasCentre()) return std::unexpected(Error::InvalidArgument);
  if (labels.size() != n) return std::unexpected(Error::Unexpected);
  for (const Label& label : labels) {
    if (label.size() > c_max_label_bytes) return std::unexpected(Error::Unexpected);
  }
  const bool calibrated = index.calibFrozen();
  if (calibrated && (index.calibShift().size() != c_dim || index.calibScale().size() != c_dim)) {
    return std::unexpected(Error::Unexpected);
  }
  const std::uint8_t kind = storeKind(index);

  // Header.
  std::array<std::uint8_t, c_header_bytes> header{};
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

  if (calibrated) {
    if (auto s = w.raw(asBytes(index.calibShift())); !s) return s;
    if (auto s = w.raw(asBytes(index.calibScale())); !s) return s;
  }
  if (auto s = w.raw(asBytes(index.rotation().rows())); !s) return s;

  // Payloads: the only records packed field by field, since a chunk is four
  // bytes in memory and three in the file.
  std::array<std::uint8_t, c_payload_bytes> record;
  for (const TurboQuantPayload& p : index.payloads()) {
    storeLe<std::uint64_t>(record.data(), p.id);
    std::uint8_t* out = record.data() + 8;
    std::memcpy(out, p.packed.data(), p.packed.size());  // the file's own chunk layout
    out += p.packed.size();
    storeLe(out, p.bias_scale);
    storeLe(out + 4, p.bias_shift);
    storeLe(out + 8, p.renorm_scalar);
    if (auto s = w.raw(record); !s) return s;
  }

  if (kind == static_cast<std::uint8_t>(RerankStore::fp32)) {
    if (auto s = w.raw(asBytes(index.originals())); !s) return s;
  } else if (kind == static_cast<std::uint8_t>(RerankStore::sq8)) {
    if (auto s = w.raw(asBytes(index.sq8().codes())); !s) return s;
    if (auto s = w.raw(asBytes(index.sq8().scales())); !s) return s;
  }

  // Graph: each node record with only its valid neighbours.
  std::array<std::uint8_t, c_node_bytes + 8 * c_max_edges> node_record;
  for (std::size_t l = 0; l < g.layerCount(); ++l) {
    const Layer& layer = g.layer(l);
    if (auto s = w.integer<std::uint64_t>(layer.size()); !s) return s;
    for (std::size_t slot = 0; slot < layer.size(); ++slot) {
      const std::span<const std::uint32_t> neighbors = layer.links[slot].neighbors();
      storeLe<std::uint64_t>(node_record.data(), layer.idAt(slot));
      std::memcpy(node_record.data() + 8, layer.bit_vectors[slot].words.data(), sizeof(BitVector));
      storeLe<std::uint32_t>(node_record.data() + 8 + sizeof(BitVector),
                             static_cast<std::uint32_t>(neighbors.size()));
      for (std::size_t e = 0; e < neighbors.size(); ++e) {
        storeLe<std::uint64_t>(node_record.data() + c_node_bytes + 8 * e, neighbors[e]);
      }
      const std::size_t bytes = c_node_bytes + 8 * neighbors.size();
      if (auto s = w.raw(std::span(node_record).first(bytes)); !s) return s;
    }
  }

  // Deletion list, ascending.
  const BitSet& tombstones = index.tombstones();
  if (auto s = w.integer<std::uint64_t>(tombstones.count()); !s) return s;
  Status listed = ok();
  tombstones.forEachSet([&](std::size_t i) {
    if (listed) listed = w.integer<std::uint64_t>(i);
  });
  if (!listed) return listed;

  for (const Label& label : labels) {
    if (auto s = w.integer(static_cast<std::uint16_t>(label.size())); !s) return s;
    if (auto s = w.raw(label); !s) return s;
  }

  // The trailer: the checksum of every byte before it.
  std::array<std::uint8_t, c_trailer_bytes> trailer;
  std::memcpy(trailer.data(), trailer_magic.data(), trailer_magic.size());
  storeLe<std::uint32_t>(&trailer[4], c_trailer_version);
  storeLe<std::uint64_t>(&trailer[8], w.written());
  storeLe<std::uint64_t>(&trailer[16], w.checksum());
  if (auto s = w.raw(trailer); !s) return s;
  return w.flush();
}

std::expected<std::vector<std::uint8_t>, Error> serialize(const Index& index,
                                                          std::span<const Label> labels) noexcept {
  std::vector<std::uint8_t> bytes;
  if (labels.size() != index.payloadCount()) return std::unexpected(Error::Unexpected);
  if (auto s = tryReserve(bytes, imageSize(index, labels)); !s) return std::unexpected(s.error());
  Writer w(bytes);
  if (auto s = writeImage(index, labels, w); !s) return std::unexpected(s.error());
  return bytes;
}

}  // namespace korvane
