#include "format/image_reader.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "util/alloc.h"

namespace korvane {

namespace {

// Reads `count` values of T into `out`, which gets room for exactly that
// many; the length is checked against the input before anything is
// allocated. The values go through a small aligned block rather than
// straight into the vector: a vector can only be lengthened by initialising
// its new elements, and zero-filling hundreds of megabytes first would cost
// as much again as reading them.
template <class T>
Status readValues(Reader& r, std::vector<T>& out, std::uint64_t count) noexcept {
  if (count > r.remaining() / sizeof(T)) return r.refuse("an array runs past the end");
  if (auto s = tryReserve(out, static_cast<std::size_t>(count)); !s) return s;
  constexpr std::size_t c_block = 4096 / sizeof(T);
  std::array<T, c_block> block;
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c_block, count - done));
    if (auto s = r.copyTo(block.data(), n * sizeof(T)); !s) return s;
    out.insert(out.end(), block.begin(), block.begin() + n);  // reserved: cannot throw
    done += n;
  }
  return ok();
}

Status readPayloads(Reader& r, std::uint64_t n, std::size_t width, PayloadStore& out) noexcept {
  // Every record occupies its whole size in the input: a count the rest of
  // the input cannot hold is a truncated file, whatever the allocator would
  // say.
  const std::size_t file_bytes = payloadFileBytes(width);
  if (n > r.remaining() / file_bytes) return r.refuse("the payloads run past the end");
  PayloadStore store(width);
  if (auto s = store.reserveMore(static_cast<std::size_t>(n)); !s) return s;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto rec = r.raw(file_bytes);
    if (!rec) return std::unexpected(rec.error());
    store.appendReserved(loadLe<std::uint64_t>(rec->data()), rec->data() + 8);
  }
  out = std::move(store);
  return ok();
}

Status readStore(Reader& r, std::uint64_t n, std::uint8_t kind, std::size_t width,
                 IndexParts& parts) noexcept {
  if (n > std::numeric_limits<std::uint64_t>::max() / width) {
    return r.refuse("the rerank store is too large");
  }
  const std::uint64_t values = n * width;
  if (kind == static_cast<std::uint8_t>(RerankStore::fp32)) {
    return readValues(r, parts.originals, values);
  }
  if (kind == static_cast<std::uint8_t>(RerankStore::sq8)) {
    if (auto s = readValues(r, parts.sq8_codes, values); !s) return s;
    return readValues(r, parts.sq8_scales, n);
  }
  return ok();
}

Status readGraph(Reader& r, std::uint64_t n, std::uint32_t layer_count, std::size_t width,
                 RoutingGraph& graph) noexcept {
  const std::size_t code_words = width / 64;
  const std::size_t node_bytes = nodeFileBytes(width);
  // Insertion never builds more than 32 layers; a file that claims more is
  // damaged, and refusing it up front bounds the layer list.
  if (layer_count > c_max_layers) return r.refuse("more than 32 layers");
  std::uint64_t below = n;  // no layer holds more nodes than the one below it
  for (std::uint32_t l = 0; l < layer_count; ++l) {
    if (auto s = graph.appendLayerForLoad(); !s) return s;
    auto count = r.integer<std::uint64_t>();
    if (!count) return std::unexpected(count.error());
    if (auto b = r.boundedCount(*count, node_bytes, "a layer runs past the end"); !b) {
      return std::unexpected(b.error());
    }
    if (l == 0 && *count != n) return r.refuse("layer 0 does not hold every vector");
    if (l > 0 && *count > below) return r.refuse("a layer is larger than the one below");
    below = *count;
    for (std::uint64_t s = 0; s < *count; ++s) {
      auto fixed = r.raw(node_bytes);
      if (!fixed) return std::unexpected(fixed.error());
      GraphNode node{};
      node.id = loadLe<std::uint64_t>(fixed->data());
      if (node.id >= n) return r.refuse("node id out of range");
      // Layer 0 holds every node at slot = id; anything else would make its
      // direct-indexed lookups wrong.
      if (l == 0 && node.id != s) return r.refuse("layer 0 is not in id order");
      // The code words lie in the input unaligned; the graph copies them
      // from this block.
      std::array<std::uint64_t, c_max_dim / 64> code;
      std::memcpy(code.data(), fixed->data() + 8, code_words * sizeof(std::uint64_t));
      node.code = CodeRef{code.data(), code_words};
      node.links.count =
          loadLe<std::uint32_t>(fixed->data() + 8 + code_words * sizeof(std::uint64_t));
      if (node.links.count > c_max_edges) return r.refuse("more than 32 edges");
      auto edges = r.raw(8 * std::uint64_t{node.links.count});
      if (!edges) return std::unexpected(edges.error());
      for (std::uint32_t e = 0; e < node.links.count; ++e) {
        const auto nb = loadLe<std::uint64_t>(edges->data() + 8 * e);
        if (nb >= n) return r.refuse("neighbour id out of range");
        node.links.ids[e] = static_cast<std::uint32_t>(nb);  // n < 2^32, checked above
      }
      if (auto a = graph.appendNodeForLoad(l, node); !a) return a;
    }
  }
  return ok();
}

Status readDeletions(Reader& r, std::uint64_t n, BitSet& tombstones) noexcept {
  auto count = r.integer<std::uint64_t>();
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return ok();  // nothing deleted: the set stays empty
  if (*count > n) return r.refuse("more deletions than vectors");
  if (auto s = tombstones.resize(static_cast<std::size_t>(n)); !s) return s;
  // The writer lists the ids in ascending order. Each must exceed the one
  // before it, so that the count is exactly the number of vectors it
  // deletes: a repeat would make them disagree.
  std::uint64_t previous = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = r.integer<std::uint64_t>();
    if (!id) return std::unexpected(id.error());
    if (*id >= n) return r.refuse("deleted id out of range");
    if (i > 0 && *id == previous) return r.refuse("a deleted id is listed twice");
    if (i > 0 && *id < previous) return r.refuse("the deleted ids are not in ascending order");
    tombstones.set(static_cast<std::size_t>(*id));
    previous = *id;
  }
  return ok();
}

Status readLabels(Reader& r, std::uint64_t n, std::vector<Label>& labels,
                  Buffer<std::uint8_t>& label_blob) noexcept {
  // Each label takes at least its two length bytes.
  if (n > r.remaining() / 2) return r.refuse("the labels run past the end");
  if (auto s = tryResize(labels, static_cast<std::size_t>(n)); !s) return s;
  std::vector<std::uint64_t> offsets;
  if (auto s = tryResize(offsets, static_cast<std::size_t>(n) + 1); !s) return s;
  std::vector<std::uint8_t> blob;
  for (std::uint64_t i = 0; i < n; ++i) {
    offsets[i] = blob.size();
    auto len = r.integer<std::uint16_t>();
    if (!len) return std::unexpected(len.error());
    if (*len > r.remaining()) return r.refuse("a label runs past the end");
    if (auto s = tryReserveMore(blob, *len); !s) return s;
    const std::size_t at = blob.size();
    blob.resize(at + *len);  // reserved: cannot throw
    if (auto s = r.copyTo(blob.data() + at, *len); !s) return s;
  }
  offsets[n] = blob.size();
  auto exact = Buffer<std::uint8_t>::make(blob.size());
  if (!exact) return std::unexpected(exact.error());
  if (!blob.empty()) std::memcpy(exact->data(), blob.data(), blob.size());
  label_blob = std::move(*exact);
  for (std::uint64_t i = 0; i < n; ++i) {
    labels[i] = Label(label_blob.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return ok();
}

// ---- the tagged layout ----

struct SectionEntry {
  SectionTag tag;
  std::uint32_t flags;
  std::uint64_t offset;
  std::uint64_t length;
};

constexpr std::uint32_t bitOf(SectionTag tag) noexcept {
  return std::uint32_t{1} << static_cast<std::uint32_t>(tag);
}

bool isKnownTag(std::uint32_t tag) noexcept {
  return tag >= static_cast<std::uint32_t>(SectionTag::calibration) &&
         tag <= static_cast<std::uint32_t>(SectionTag::norms);
}

// The settings record, checked as the layout requires.
struct Settings {
  std::uint64_t n = 0;
  std::uint64_t ef = 0;
  std::uint64_t entry = 0;
  std::uint32_t layer_count = 0;
  std::uint8_t store_kind = 0;
  bool calibrated = false;
  RotationKind rotation = RotationKind::dense;
  std::size_t rounds = 0;
  std::uint8_t centre = 0;  // the centre byte, checked
  Metric metric = Metric::inner_product;
  Dimensions dims;

  bool hasCentre() const noexcept { return centre == 1 || centre == 2; }
  // Whether the file keeps a centre term per vector, and a squared norm.
  bool hasCentreTerms() const noexcept { return hasCentre() && metric != Metric::l2; }
  bool hasNorms() const noexcept { return metric == Metric::l2; }
};

std::expected<Settings, Error> readSettings(Reader& r, std::uint32_t length, Dimensions dims,
                                           ImageSummary& summary) noexcept {
  if (length < c_settings_bytes || length % 8 != 0 || length > c_max_settings_bytes) {
    return r.refuse("settings of an impossible length");
  }
  auto bytes = r.raw(length);
  if (!bytes) return std::unexpected(bytes.error());
  const std::uint8_t* in = bytes->data();
  Settings s;
  s.dims = dims;
  s.n = loadLe<std::uint64_t>(in);
  s.ef = loadLe<std::uint64_t>(in + 8);
  s.entry = loadLe<std::uint64_t>(in + 16);
  s.layer_count = loadLe<std::uint32_t>(in + 24);
  s.store_kind = in[28];
  s.calibrated = in[29] != 0;
  const std::uint8_t rotation = in[30];
  s.rounds = in[31];
  std::uint8_t metric = 0;
  if (length > c_settings_bytes) {
    s.centre = in[32];
    metric = in[33];
  }
  summary.fields_read = ImageSummary::c_fields;
  summary.vectors = s.n;
  summary.ef_construction = s.ef;
  summary.entry_id = s.entry;
  summary.layer_count = s.layer_count;
  summary.store_kind = s.store_kind;
  summary.calibrated = s.calibrated;
  summary.rotation_kind = rotation;
  summary.rotation_rounds = in[31];
  summary.centre = s.centre;
  summary.metric = metric;
  const std::size_t known = std::min<std::size_t>(length, c_settings_known_bytes);
  if (!std::all_of(in + known, in + length, [](std::uint8_t b) { return b == 0; })) {
    return r.refuse("settings made for a newer version");
  }
  if (s.store_kind > static_cast<std::uint8_t>(RerankStore::sq8)) {
    return r.refuse("unknown rerank store");
  }
  if (rotation > static_cast<std::uint8_t>(RotationKind::structured)) {
    return r.refuse("unknown rotation kind");
  }
  s.rotation = static_cast<RotationKind>(rotation);
  const bool rounds_fit = s.rotation == RotationKind::dense
                              ? s.rounds == 0
                              : s.rounds >= 1 && s.rounds <= StructuredRotation::c_max_rounds;
  if (!rounds_fit) return r.refuse("impossible rotation round count");
  if (s.centre > c_centre_pending) return r.refuse("unknown centre kind");
  if (metric > static_cast<std::uint8_t>(Metric::l2)) return r.refuse("unknown metric");
  s.metric = static_cast<Metric>(metric);
  if (auto b = r.boundedCount(s.n, 8, "more vectors than the file can hold"); !b) {
    return std::unexpected(b.error());
  }
  if (s.n > 0 && s.entry >= s.n) return r.refuse("entry point out of range");
  if (s.n >= (std::uint64_t{1} << 32) - 1) return r.refuse("more vectors than a graph can hold");
  // Only an empty index can still learn its centre: the first batch either
  // taught it one or left it without one for good.
  if (s.centre == c_centre_pending && s.n > 0) {
    return r.refuse("an index that holds vectors is still to learn its centre");
  }
  return s;
}

// The length a known section must have, or 0 when it is only known once
// read (payloads, store, graph, deletions and labels are checked by their
// readers against the length).
std::uint64_t fixedLength(SectionTag tag, const Settings& s) noexcept {
  switch (tag) {
    case SectionTag::calibration:
      return calibrationFileBytes(s.dims.width);
    case SectionTag::dense_rotation:
      return rotationFileBytes(s.dims.width);
    case SectionTag::structured_rotation:
      return s.rounds * StructuredRotation::wordsPerRound(s.dims.width) * sizeof(std::uint64_t);
    case SectionTag::centre:
      return s.dims.dim * sizeof(float);
    default:
      return 0;
  }
}

// Reads the table and checks it: offsets aligned, ascending, inside the
// image, not overlapping; every tag known or skippable, none twice; exactly
// the sections the settings call for.
Status readTable(Reader& r, std::uint32_t count, const Settings& s,
                 std::array<SectionEntry, c_max_sections>& table) noexcept {
  if (count > c_max_sections) return r.refuse("too many sections");
  const std::uint64_t image_end = r.position() + r.remaining();
  std::uint64_t end = r.position() + std::uint64_t{count} * c_table_entry_bytes;
  std::uint32_t seen = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto bytes = r.raw(c_table_entry_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    const std::uint32_t tag = loadLe<std::uint32_t>(bytes->data());
    SectionEntry e{static_cast<SectionTag>(tag), loadLe<std::uint32_t>(bytes->data() + 4),
                   loadLe<std::uint64_t>(bytes->data() + 8),
                   loadLe<std::uint64_t>(bytes->data() + 16)};
    if ((e.flags & ~c_section_skippable) != 0) return r.refuse("unknown section flags");
    if (e.offset % c_section_alignment != 0) return r.refuse("a section is not aligned");
    if (e.offset < end) return r.refuse("sections overlap or are out of order");
    if (e.offset > image_end || e.length > image_end - e.offset) {
      return r.refuse("a section runs past the end");
    }
    end = e.offset + e.length;
    if (isKnownTag(tag)) {
      if ((seen & bitOf(e.tag)) != 0) return r.refuse("a section occurs twice");
      seen |= bitOf(e.tag);
      const std::uint64_t fixed = fixedLength(e.tag, s);
      if (e.tag == SectionTag::centre && e.length != fixed) {
        return r.refuse("the centre section is not one float per component long");
      }
      // One term per payload (n is bounded by the input's length).
      if (e.tag == SectionTag::centre_terms && e.length != s.n * sizeof(float)) {
        return r.refuse("the centre terms section is not one float per vector long");
      }
      if (e.tag == SectionTag::norms && e.length != s.n * sizeof(float)) {
        return r.refuse("the squared norms section is not one float per vector long");
      }
      if (fixed != 0 && e.length != fixed) return r.refuse("a section has the wrong length");
    } else if ((e.flags & c_section_skippable) == 0) {
      return r.refuse("a section this version does not know");
    }
    table[i] = e;
  }
  std::uint32_t wanted = bitOf(SectionTag::payloads) | bitOf(SectionTag::graph) |
                         bitOf(SectionTag::deletions) | bitOf(SectionTag::labels);
  if (s.calibrated) wanted |= bitOf(SectionTag::calibration);
  wanted |= bitOf(s.rotation == RotationKind::dense ? SectionTag::dense_rotation
                                                    : SectionTag::structured_rotation);
  if (s.store_kind != 0) wanted |= bitOf(SectionTag::rerank_store);
  for (const SectionTag tag : {SectionTag::centre, SectionTag::centre_terms}) {
    const bool present = (seen & bitOf(tag)) != 0;
    const bool called =
        tag == SectionTag::centre ? s.hasCentre() : s.hasCentreTerms();
    if (called && !present) return r.refuse("the settings name a centre the sections lack");
    if (!called && present) {
      return r.refuse(s.hasCentre() ? "centre terms beside the Euclidean metric"
                                    : "a centre section without a centre in the settings");
    }
    if (present) wanted |= bitOf(tag);
  }
  if (s.hasNorms()) wanted |= bitOf(SectionTag::norms);
  if (seen != wanted) return r.refuse("sections missing or not called for");
  return ok();
}

Status readRotationSection(Reader& r, const SectionEntry& e, std::size_t width,
                           IndexParts& parts) noexcept {
  if (e.tag == SectionTag::dense_rotation) {
    auto rows = Buffer<float>::make(width * width);
    if (!rows) return std::unexpected(rows.error());
    if (auto s = r.copyTo(rows->data(), rotationFileBytes(width)); !s) return s;
    parts.rotation = RandomRotation::adopt(std::move(*rows), width);
    return ok();
  }
  // The table checked the length: a whole number of rounds, at most
  // c_max_rounds of them.
  const std::size_t count = static_cast<std::size_t>(e.length / sizeof(std::uint64_t));
  auto words = Buffer<std::uint64_t>::make(count);
  if (!words) return std::unexpected(words.error());
  if (auto s = r.copyTo(words->data(), e.length); !s) return s;
  auto rotation = StructuredRotation::fromSigns(words->span(), width);
  if (!rotation) return std::unexpected(rotation.error());
  parts.rotation = std::move(*rotation);
  return ok();
}

// The prefix's settings and table, then the sections in file order.
std::expected<LoadedIndex, Error> readTaggedImage(Reader& r, Dimensions dims,
                                                  ImageSummary& summary) noexcept {
  auto settings_bytes = r.integer<std::uint32_t>();
  if (!settings_bytes) return std::unexpected(settings_bytes.error());
  auto section_count = r.integer<std::uint32_t>();
  if (!section_count) return std::unexpected(section_count.error());
  auto settings = readSettings(r, *settings_bytes, dims, summary);
  if (!settings) return std::unexpected(settings.error());
  const Settings& s = *settings;
  std::array<SectionEntry, c_max_sections> table;
  if (auto t = readTable(r, *section_count, s, table); !t) return std::unexpected(t.error());

  const std::size_t width = dims.width;
  IndexParts parts;
  parts.dims = dims;
  parts.payloads = PayloadStore(width);
  parts.calib_frozen = s.calibrated;
  parts.rerank_store = static_cast<RerankStore>(s.store_kind);
  parts.routing = RoutingGraph::init(static_cast<std::size_t>(s.ef), dims.codeWords());
  parts.centre_origin = s.hasCentre() ? static_cast<CentreOrigin>(s.centre) : CentreOrigin::none;
  parts.learns_centre = s.centre == c_centre_pending;
  parts.metric = s.metric;
  std::vector<Label> labels;
  Buffer<std::uint8_t> label_blob;
  for (std::uint32_t i = 0; i < *section_count; ++i) {
    const SectionEntry& e = table[i];
    if (auto skipped = r.skip(e.offset - r.position()); !skipped) {
      return std::unexpected(skipped.error());
    }
    Status read = ok();
    switch (e.tag) {
      case SectionTag::calibration:
        read = readValues(r, parts.calib_shift, width);
        if (read) read = readValues(r, parts.calib_scale, width);
        break;
      case SectionTag::dense_rotation:
      case SectionTag::structured_rotation:
        read = readRotationSection(r, e, width, parts);
        break;
      case SectionTag::payloads:
        read = readPayloads(r, s.n, width, parts.payloads);
        break;
      case SectionTag::rerank_store:
        read = readStore(r, s.n, s.store_kind, width, parts);
        break;
      case SectionTag::graph:
        read = readGraph(r, s.n, s.layer_count, width, parts.routing);
        break;
      case SectionTag::deletions:
        read = readDeletions(r, s.n, parts.tombstones);
        break;
      case SectionTag::labels:
        read = readLabels(r, s.n, labels, label_blob);
        break;
      case SectionTag::centre:
        read = readValues(r, parts.centre, dims.dim);
        // A NaN or infinite centre would make every score of the index NaN.
        if (read && !allFinite(parts.centre)) read = r.refuse("the centre is not finite");
        break;
      case SectionTag::centre_terms:
        read = readValues(r, parts.centre_terms, s.n);
        break;
      case SectionTag::norms:
        read = readValues(r, parts.norms, s.n);
        break;
      default:  // a skippable section of a newer version
        read = r.skip(e.length);
        break;
    }
    if (!read) return std::unexpected(read.error());
    if (r.position() != e.offset + e.length) {
      return r.refuse("a section's contents do not fill its length");
    }
  }
  parts.routing.finishLoad(s.entry, static_cast<std::size_t>(s.n));
  if (auto c = parts.routing.checkInvariants(); !c) return r.refuse("the graph breaks an invariant");
  auto index = Index::assemble(std::move(parts));
  if (!index) {
    if (index.error() == Error::CorruptIndex) return r.refuse("two live vectors share a user id");
    return std::unexpected(index.error());
  }
  return LoadedIndex{std::move(*index), std::move(labels), std::move(label_blob)};
}

}  // namespace

std::expected<LoadedIndex, Error> readImage(Reader& r, ImageSummary* summary_out) noexcept {
  ImageSummary unused;
  ImageSummary& summary = summary_out != nullptr ? *summary_out : unused;
  summary = ImageSummary{};
  // Header, each field read just before its check.
  auto head = r.raw(magic.size());
  if (!head) return std::unexpected(head.error());
  const bool tagged = std::equal(tagged_magic.begin(), tagged_magic.end(), head->begin());
  if (!tagged && !std::equal(magic.begin(), magic.end(), head->begin())) {
    return r.refuse("is not a korvane index file (wrong magic)", Error::NotATqIndex);
  }
  summary.has_magic = true;
  summary.layout = tagged ? ImageLayout::tagged : ImageLayout::classic;
  // The layout above holds 3072 components; the tagged one any dimension
  // an index can have, with the routing bits its padded width.
  auto dimension = r.integer<std::uint32_t>();
  if (!dimension) return std::unexpected(dimension.error());
  summary.dimension = *dimension;
  ++summary.fields_read;
  auto dims = Dimensions::of(*dimension);
  if (!dims || (!tagged && *dimension != c_dim)) {
    return r.refuse("was made for another dimension", Error::DimensionMismatch);
  }
  const std::tuple<std::uint32_t, Error, std::uint32_t*> constants[] = {
      {static_cast<std::uint32_t>(c_max_edges), Error::MaxEdgesMismatch, &summary.max_edges},
      {static_cast<std::uint32_t>(dims->width), Error::RoutingBitsMismatch,
       &summary.routing_bits},
  };
  for (const auto& [expected, mismatch, field] : constants) {
    auto v = r.integer<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    *field = *v;
    ++summary.fields_read;
    if (*v != expected) {
      return r.refuse(mismatch == Error::DimensionMismatch ? "was made for another dimension"
                      : mismatch == Error::MaxEdgesMismatch
                          ? "was made for another graph degree"
                          : "was made for another routing-code width",
                      mismatch);
    }
  }
  if (tagged) return readTaggedImage(r, *dims, summary);
  auto n = r.integer<std::uint64_t>();
  if (!n) return std::unexpected(n.error());
  summary.vectors = *n;
  ++summary.fields_read;
  auto ef = r.integer<std::uint64_t>();
  if (!ef) return std::unexpected(ef.error());
  summary.ef_construction = *ef;
  ++summary.fields_read;
  auto entry = r.integer<std::uint64_t>();
  if (!entry) return std::unexpected(entry.error());
  summary.entry_id = *entry;
  ++summary.fields_read;
  auto layer_count = r.integer<std::uint32_t>();
  if (!layer_count) return std::unexpected(layer_count.error());
  summary.layer_count = *layer_count;
  ++summary.fields_read;
  auto kind = r.integer<std::uint8_t>();
  if (!kind) return std::unexpected(kind.error());
  summary.store_kind = *kind;
  ++summary.fields_read;
  if (*kind > static_cast<std::uint8_t>(RerankStore::sq8)) return r.refuse("unknown rerank store");
  if (auto b = r.boundedCount(*n, 8, "more vectors than the file can hold"); !b) {
    return std::unexpected(b.error());
  }
  if (*n > 0 && *entry >= *n) return r.refuse("entry point out of range");
  // A graph numbers its nodes with 32 bits (graph.h).
  if (*n >= (std::uint64_t{1} << 32) - 1) return r.refuse("more vectors than a graph can hold");
  auto flag = r.integer<std::uint8_t>();
  if (!flag) return std::unexpected(flag.error());
  summary.calibrated = *flag != 0;
  summary.fields_read = ImageSummary::c_fields;  // and the rotation is dense

  IndexParts parts;
  parts.calib_frozen = *flag != 0;
  if (parts.calib_frozen) {
    if (auto s = readValues(r, parts.calib_shift, c_dim); !s) return std::unexpected(s.error());
    if (auto s = readValues(r, parts.calib_scale, c_dim); !s) return std::unexpected(s.error());
  }

  if (r.remaining() < c_rotation_bytes) return r.refuse("the rotation runs past the end");
  auto rows = Buffer<float>::make(c_dim * c_dim);
  if (!rows) return std::unexpected(rows.error());
  if (auto s = r.copyTo(rows->data(), c_rotation_bytes); !s) return std::unexpected(s.error());
  parts.rotation = RandomRotation::adopt(std::move(*rows));
  parts.routing = RoutingGraph::init(static_cast<std::size_t>(*ef));

  if (auto s = readPayloads(r, *n, c_dim, parts.payloads); !s) return std::unexpected(s.error());
  parts.rerank_store = static_cast<RerankStore>(*kind);
  if (auto s = readStore(r, *n, *kind, c_dim, parts); !s) return std::unexpected(s.error());

  if (auto s = readGraph(r, *n, *layer_count, c_dim, parts.routing); !s) {
    return std::unexpected(s.error());
  }
  parts.routing.finishLoad(*entry, static_cast<std::size_t>(*n));
  // The listed checks bound every id; this establishes the rest of the
  // graph's invariants (layer 0 in id order, neighbours within their layer,
  // no repeats, nesting of layers, the entry point on the top layer), which
  // search and insertion rely on to stay inside the arrays.
  if (const char* broken = parts.routing.brokenInvariant(); broken != nullptr) {
    return r.refuse(broken);
  }

  if (auto s = readDeletions(r, *n, parts.tombstones); !s) return std::unexpected(s.error());

  std::vector<Label> labels;
  Buffer<std::uint8_t> label_blob;
  if (auto s = readLabels(r, *n, labels, label_blob); !s) return std::unexpected(s.error());

  // Rebuilds the id map and the live count; refuses two live vectors with
  // one user id.
  auto index = Index::assemble(std::move(parts));
  if (!index) {
    if (index.error() == Error::CorruptIndex) return r.refuse("two live vectors share a user id");
    return std::unexpected(index.error());
  }
  return LoadedIndex{std::move(*index), std::move(labels), std::move(label_blob)};
}

void describeFailure(const Reader& reader, Error error, FailureInfo* why) noexcept {
  if (why == nullptr) return;
  if (reader.failedCheck() == nullptr) {
    why->set(error == Error::OutOfMemory ? "out of memory" : "cannot be read");
  } else if (error == Error::CorruptIndex) {
    why->setAt(reader.failedCheck(), reader.failedAt());
  } else {
    why->set(reader.failedCheck());
  }
}

bool isTaggedImage(std::span<const std::uint8_t> head) noexcept {
  return head.size() >= tagged_magic.size() &&
         std::equal(tagged_magic.begin(), tagged_magic.end(), head.begin());
}

std::expected<std::optional<Trailer>, Error> findTrailer(std::span<const std::uint8_t> tail,
                                                         std::uint64_t length,
                                                         FailureInfo* why) noexcept {
  if (tail.size() < c_trailer_bytes || length < c_trailer_bytes) return std::nullopt;
  const std::uint8_t* t = tail.data() + tail.size() - c_trailer_bytes;
  if (!std::equal(trailer_magic.begin(), trailer_magic.end(), t)) return std::nullopt;
  const auto covered = loadLe<std::uint64_t>(t + 8);
  if (covered != length - c_trailer_bytes) return std::nullopt;
  if (loadLe<std::uint32_t>(t + 4) != c_trailer_version) {
    if (why != nullptr) why->setAt("unknown checksum version", covered + 4);
    return std::unexpected(Error::CorruptIndex);
  }
  return Trailer{covered, loadLe<std::uint64_t>(t + 16)};
}

Status checkImageEnd(Reader& r, std::span<const std::uint8_t> tail, bool has_trailer) noexcept {
  const std::uint64_t left = r.remaining();
  if (left == 0) return ok();
  if (has_trailer) return r.refuse("bytes between the last section and the checksum trailer");
  // Without a trailer the input must end with its last section, as an
  // image from a writer that added no trailer does. Anything else there is
  // a trailer that was damaged or cut, and the checksum that would have
  // covered the image cannot vouch for it.
  if (left > c_trailer_bytes || left > tail.size()) {
    return r.refuse("bytes after the last section are not a checksum trailer");
  }
  const std::uint8_t* rest = tail.data() + tail.size() - left;
  const std::size_t magic_seen = std::min<std::size_t>(left, trailer_magic.size());
  if (!std::equal(trailer_magic.begin(), trailer_magic.begin() + magic_seen, rest)) {
    return r.refuse("the checksum trailer's magic is wrong");
  }
  if (left < c_trailer_bytes) return r.refuse("the checksum trailer is cut short");
  // A whole trailer that findTrailer did not take: it covers another length.
  return r.refuse("the checksum trailer covers another length");
}

std::expected<LoadedIndex, Error> deserialize(std::span<const std::uint8_t> bytes,
                                              FailureInfo* why) noexcept {
  auto trailer = findTrailer(bytes, bytes.size(), why);
  if (!trailer) return std::unexpected(trailer.error());
  std::span<const std::uint8_t> image = bytes;
  if (*trailer) {
    image = bytes.first(static_cast<std::size_t>((*trailer)->covered));
    if (Checksum::of(image) != (*trailer)->checksum) {
      if (why != nullptr) why->setAt("checksum mismatch", image.size());
      return std::unexpected(Error::CorruptIndex);
    }
  }
  Reader r(image);
  auto loaded = readImage(r);
  if (loaded) {
    const auto tail = bytes.last(std::min(bytes.size(), c_trailer_bytes));
    if (auto s = checkImageEnd(r, tail, trailer->has_value()); !s) {
      loaded = std::unexpected(s.error());
    } else if (!*trailer && isTaggedImage(bytes)) {
      // The tagged layout requires the trailer.
      loaded = r.refuse("has no checksum trailer, which its layout requires");
    }
  }
  if (!loaded) {
    describeFailure(r, loaded.error(), why);
    return loaded;
  }
  loaded->checksum_verified = trailer->has_value();
  return loaded;
}

}  // namespace korvane
