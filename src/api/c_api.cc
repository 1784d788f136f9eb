/*
 * Exposes the korvane index to C callers: each exported function checks its pointers and
 * plain-integer settings, forwards the work to Index, SearchContext, AllowFilter or the save and
 * load routines, and turns the core's error values into a numbered code and a message. Failures
 * are kept per thread in one record that the korvane_last_error_* getters read back. Calls that
 * change the index take the handle's writer mutex; calls that must see one consistent state hold
 * lockCommits instead. Every call that can throw runs inside guarded. The options and stats
 * structs carry a leading size, so callers built against smaller or larger layouts still work.
 */
#include "api/c_api.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <new>

#include "api/storage.h"

#ifndef KORVANE_VERSION
#error "the build defines KORVANE_VERSION (the project version)"
#endif

namespace {

using korvane::c_dim;
using korvane::AllowFilter;
using korvane::Error;
using korvane::FilterStrategy;
using korvane::FailureInfo;
using korvane::Index;
using korvane::RerankStore;
using korvane::RotationKind;
using korvane::SearchContext;
using korvane::SearchResult;

// The single searches gather results in a fixed buffer on the stack.
constexpr std::size_t c_max_single_k = 256;

// The reason for the last failed call on each thread: its code, the
// details that go with it, and a message formatted into a fixed buffer so
// that reporting a failure (out of memory included) never allocates. A
// longer message is cut.
constexpr std::size_t c_message_bytes = 1024;
// Defaults mean "no detail": offset and position -1, id 0. Only the failure paths in this file
// write the record, so a successful call leaves the previous failure in place.
struct LastError {
  char message[c_message_bytes] = "";
  int code = KORVANE_ERROR_NONE;
  int sys_errno = 0;
  std::int64_t offset = -1;
  std::uint64_t id = 0;
  std::int64_t position = -1;
};
// One record per thread, so callers on different threads each read back their own last failure.
thread_local LastError t_error;

// Records a failure with `code` and no details yet; the caller adds those
// that the code carries.
[[gnu::format(printf, 2, 3)]] void setError(int code, const char* format, ...) noexcept {
  // Every detail is reset here, so helpers that add an id, errno or offset must do so after this
  // call.
  t_error.code = code;
  t_error.sys_errno = 0;
  t_error.offset = -1;
  t_error.id = 0;
  t_error.position = -1;
  va_list args;
  va_start(args, format);
  // vsnprintf stops at c_message_bytes and always ends the text with a terminator, so a
  // 2000-character message keeps its first 1023 characters.
  std::vsnprintf(t_error.message, c_message_bytes, format, args);
  va_end(args);
}

// The code of a failure of the core. A file made with another dimension
// is told apart by the caller (setFileError).
int reasonOf(Error e) noexcept {
  // Unexpected, and any value not listed, falls through to KORVANE_ERROR_INTERNAL.
  switch (e) {
    case Error::OutOfMemory:
      return KORVANE_ERROR_OUT_OF_MEMORY;
    case Error::DuplicateId:
      return KORVANE_ERROR_DUPLICATE_ID;
    case Error::DimensionMismatch:
      return KORVANE_ERROR_DIMENSION;
    case Error::CorruptIndex:
      return KORVANE_ERROR_CORRUPT;
    case Error::NotATqIndex:
      return KORVANE_ERROR_NOT_AN_INDEX;
    case Error::MaxEdgesMismatch:
    case Error::RoutingBitsMismatch:
      return KORVANE_ERROR_INCOMPATIBLE;
    case Error::SystemResources:
      return KORVANE_ERROR_THREAD;
    case Error::Io:
      return KORVANE_ERROR_IO;
    case Error::InvalidArgument:
      return KORVANE_ERROR_INVALID_ARGUMENT;
    case Error::Unexpected:
      break;
  }
  return KORVANE_ERROR_INTERNAL;
}

// Paths longer than this are cut in messages.
constexpr int c_path_chars = 400;

// The code, details and message of a failed save or load of `path`.
void setFileError(const char* path, Error e, const FailureInfo& why) noexcept {
  // The only dimension a file can disagree with is the one it was built
  // for: like another graph degree, a build constant of another library.
  const int code = e == Error::DimensionMismatch ? KORVANE_ERROR_INCOMPATIBLE : reasonOf(e);
  // The message follows the first case that holds: out of memory, no description, a failed system
  // call (with its errno text), damage at a byte offset, or a plain description.
  if (e == Error::OutOfMemory) {
    // %.*s with c_path_chars prints at most 400 characters of the path, so a long path still
    // leaves room in the 1024-byte buffer for the reason.
    setError(code, "out of memory with '%.*s'", c_path_chars, path);
  } else if (why.what == nullptr) {
    setError(code, "'%.*s' cannot be used", c_path_chars, path);
  } else if (why.failed_call) {
    setError(code, "%s '%.*s': %s (errno %d)", why.what, c_path_chars, path,
             std::strerror(why.sys_error), why.sys_error);
  } else if (why.at_offset) {
    setError(code, "'%.*s' is damaged: %s (at byte %" PRIu64 ")", c_path_chars, path, why.what,
             why.offset);
  } else {
    setError(code, "'%.*s' %s", c_path_chars, path, why.what);
  }
  // Set after setError, which cleared them: errno only for an I/O failure, and the offset only for
  // a corrupt file whose damage has a position.
  if (code == KORVANE_ERROR_IO) t_error.sys_errno = why.sys_error;
  if (code == KORVANE_ERROR_CORRUPT && why.at_offset) {
    t_error.offset = static_cast<std::int64_t>(why.offset);
  }
}

// A refused duplicate: `id`, at `position` of a batch (or -1).
int32_t duplicateId(std::uint64_t id, std::int64_t position) noexcept {
  t_error.id = id;
  t_error.position = position;
  return korvane::errCode(Error::DuplicateId);
}

// The message of a failed insertion or batch.
int32_t insertionFailed(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory:
      setError(reasonOf(e), "out of memory");
      break;
    case Error::SystemResources:
      setError(reasonOf(e), "a worker thread could not be started");
      break;
    default:
      setError(reasonOf(e), "the insertion failed");
      break;
  }
  return korvane::errCode(e);
}

// Returns -1 so that int-returning functions can return it directly; functions returning a pointer
// or size discard it and return NULL or 0.
int32_t nullArgument(const char* function) noexcept {
  setError(KORVANE_ERROR_INVALID_ARGUMENT, "%s: a required argument is NULL", function);
  return -1;
}

// Used wherever an allocation or the core reports memory exhaustion, without a detail.
void outOfMemory() noexcept { setError(KORVANE_ERROR_OUT_OF_MEMORY, "out of memory"); }

// Runs `body`, turning any escaping exception into `fallback`. The core
// reports errors as values, so this is a last line of defence only.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  // Any exception from the body, of any type, becomes KORVANE_ERROR_INTERNAL and the caller's
  // fallback value, so none crosses the C boundary.
  try {
    return body();
  } catch (...) {
    setError(KORVANE_ERROR_INTERNAL, "unexpected internal failure");
    return fallback;
  }
}

// The caller's arrays must hold count entries each; returning count lets the search functions
// return this call directly.
std::size_t copyResults(const SearchResult* results, std::size_t count, std::uint64_t* out_ids,
                        float* out_scores) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    out_ids[i] = results[i].id;
    out_scores[i] = results[i].score;
  }
  return count;
}

// Whether the index serves `filter`; false (with the message set) for a
// filter made for another index, or a set filter made before a compaction
// renumbered the vectors it names.
bool checkFilter(const char* function, const korvane_index* handle,
                 const korvane_filter* filter) noexcept {
  // Ownership is checked first, so a filter from another index gets that message even if it is
  // also out of date.
  if (!filter->filter.madeFor(handle->index)) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT, "%s: the filter was made for another index",
             function);
    return false;
  }
  if (!handle->index.serves(filter->filter)) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "%s: the filter was made before the index was compacted; make it again", function);
    return false;
  }
  return true;
}

// Whether `strategy` names one and the index serves `filter`; false (with
// the message set) otherwise.
bool checkFilterCall(const char* function, const korvane_index* handle,
                     const korvane_filter* filter, int strategy) noexcept {
  // Checked before any cast to FilterStrategy, so only the three listed values are ever converted.
  if (strategy != KORVANE_FILTER_AUTO && strategy != KORVANE_FILTER_SCAN &&
      strategy != KORVANE_FILTER_GRAPH) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "%s: unknown strategy %d (KORVANE_FILTER_AUTO 0, _SCAN 1 or _GRAPH 2)", function,
             strategy);
    return false;
  }
  return checkFilter(function, handle, filter);
}

// A failed Index::init and a failed allocation of the handle are both reported as out of memory.
// The default arguments are what the two older create functions get: dense rotation, inner product
// and the standard dimensions.
korvane_index* createIndex(size_t ef_construction, uint64_t seed, RerankStore store,
                           RotationKind rotation = RotationKind::dense,
                           korvane::Metric metric = korvane::Metric::inner_product,
                           korvane::Dimensions dims = korvane::Dimensions::standard()) noexcept {
  return guarded<korvane_index*>(nullptr, [&]() -> korvane_index* {
    auto index = Index::init(ef_construction, seed, store, rotation, metric, dims);
    korvane_index* handle =
        index ? new (std::nothrow) korvane_index{std::move(*index), {}} : nullptr;
    if (handle == nullptr) outOfMemory();
    return handle;
  });
}

}  // namespace

extern "C" {

const char* korvane_version(void) noexcept { return KORVANE_VERSION; }

// The text lives in this thread's record and changes with the next failure on the same thread.
const char* korvane_last_error(void) noexcept { return t_error.message; }

int korvane_last_error_code(void) noexcept { return t_error.code; }

int korvane_last_error_errno(void) noexcept { return t_error.sys_errno; }

int64_t korvane_last_error_offset(void) noexcept { return t_error.offset; }

uint64_t korvane_last_error_id(void) noexcept { return t_error.id; }

int64_t korvane_last_error_position(void) noexcept { return t_error.position; }

size_t korvane_dim(void) noexcept { return c_dim; }

size_t korvane_routing_bits(void) noexcept { return korvane::c_routing_bits; }

// Relies on createIndex's defaults, so dense rotation, whereas korvane_options_init defaults to
// structured.
korvane_index* korvane_index_create(size_t ef_construction, uint64_t seed) noexcept {
  return createIndex(ef_construction, seed, RerankStore::sq8);
}

korvane_index* korvane_index_create_with_store(size_t ef_construction, uint64_t seed,
                                               int store) noexcept {
  // Validated before the static_cast so no number outside the three stores ever becomes a
  // RerankStore.
  if (store != KORVANE_STORE_NONE && store != KORVANE_STORE_FP32 && store != KORVANE_STORE_SQ8) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "unknown rerank store %d (KORVANE_STORE_NONE 0, _FP32 1 or _SQ8 2)", store);
    return nullptr;
  }
  return createIndex(ef_construction, seed, static_cast<RerankStore>(store));
}

// The function the header's macro of the same name stands for; the
// parentheses keep the macro out of its name.
void (korvane_options_init)(korvane_options* options) noexcept {
  if (options == nullptr) return;
  *options = korvane_options{};
  options->size = sizeof(korvane_options);
  options->ef_construction = 64;
  options->seed = 0;
  options->store = KORVANE_STORE_SQ8;
  options->rotation = KORVANE_ROTATION_STRUCTURED;
  options->centre = KORVANE_CENTRE_LEARN;
  options->centre_vector = nullptr;
  options->metric = KORVANE_METRIC_INNER_PRODUCT;
  options->dimension = c_dim;
}

void korvane_options_init_sized(korvane_options* options, size_t size) noexcept {
  // A buffer too small to hold the size field itself is left untouched.
  if (options == nullptr || size < sizeof(options->size)) return;
  // The caller's struct is `size` bytes: what it has beyond this version's
  // is zero (every later field's "as this version does"), the rest the
  // defaults, cut where the caller's struct ends.
  korvane_options defaults;
  (korvane_options_init)(&defaults);
  auto* bytes = reinterpret_cast<unsigned char*>(options);
  // Zero the caller's whole struct, then copy as many default bytes as fit. Example: a caller
  // struct 16 bytes larger than this version's gets the defaults plus 16 zero bytes; a smaller one
  // gets the defaults cut at its end.
  std::memset(bytes, 0, size);
  std::memcpy(bytes, &defaults, std::min(size, sizeof defaults));
  // Records the caller's size, not this version's, so create_with_options later reads only what
  // the caller has.
  options->size = size;
}

korvane_index* korvane_index_create_with_options(const korvane_options* options) noexcept {
  if (options == nullptr) {
    nullArgument("korvane_index_create_with_options");
    return nullptr;
  }
  // A field is taken when the caller's size covers it; the others keep
  // their defaults. A caller built against a later version may pass a larger
  // struct: its extra settings are accepted only while they are zero, which
  // every later field defines as what this version does.
  const std::size_t size = options->size;
  // A size that cannot even cover the size field means the struct was not prepared by one of the
  // init functions.
  if (size < sizeof(options->size)) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "korvane_index_create_with_options: options.size is %zu; use korvane_options_init",
             size);
    return nullptr;
  }
  korvane_options o;
  (korvane_options_init)(&o);
  // Bytes past this version's layout must all be zero; any non-zero byte is a setting this version
  // cannot honour, and the call is refused.
  if (size > sizeof o) {
    const auto* extra = reinterpret_cast<const unsigned char*>(options) + sizeof o;
    if (!std::all_of(extra, extra + (size - sizeof o), [](unsigned char b) { return b == 0; })) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "korvane_index_create_with_options: settings this version does not know");
      return nullptr;
    }
  }
// A field is taken only when the caller's size covers it entirely; a field cut by the end of the
// caller's struct keeps its default.
#define KORVANE_TAKE(field)                                                     \
  if (size >= offsetof(korvane_options, field) + sizeof(options->field)) { \
    o.field = options->field;                                                   \
  }
  KORVANE_TAKE(ef_construction)
  KORVANE_TAKE(seed)
  KORVANE_TAKE(store)
  KORVANE_TAKE(rotation)
  KORVANE_TAKE(centre)
  KORVANE_TAKE(centre_vector)
  KORVANE_TAKE(metric)
  KORVANE_TAKE(dimension)
#undef KORVANE_TAKE
  if (o.store != KORVANE_STORE_NONE && o.store != KORVANE_STORE_FP32 &&
      o.store != KORVANE_STORE_SQ8) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "unknown rerank store %d (KORVANE_STORE_NONE 0, _FP32 1 or _SQ8 2)",
             static_cast<int>(o.store));
    return nullptr;
  }
  if (o.rotation != KORVANE_ROTATION_DENSE && o.rotation != KORVANE_ROTATION_STRUCTURED) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "unknown rotation %d (KORVANE_ROTATION_DENSE 0 or _STRUCTURED 1)",
             static_cast<int>(o.rotation));
    return nullptr;
  }
  if (o.centre != KORVANE_CENTRE_NONE && o.centre != KORVANE_CENTRE_LEARN &&
      o.centre != KORVANE_CENTRE_GIVEN) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "unknown centre %d (KORVANE_CENTRE_NONE 0, _LEARN 1 or _GIVEN 2)",
             static_cast<int>(o.centre));
    return nullptr;
  }
  if (o.metric != KORVANE_METRIC_INNER_PRODUCT && o.metric != KORVANE_METRIC_COSINE &&
      o.metric != KORVANE_METRIC_L2) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "unknown metric %d (KORVANE_METRIC_INNER_PRODUCT 0, _COSINE 1 or _L2 2)",
             static_cast<int>(o.metric));
    return nullptr;
  }
  // Empty for a dimension outside 1 to c_max_dim, including 0.
  const auto dims = korvane::Dimensions::of(o.dimension);
  if (!dims) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "korvane_index_create_with_options: dimension %zu is not between 1 and %zu",
             o.dimension, korvane::c_max_dim);
    return nullptr;
  }
  // Checked before the index is built, so the centre is known to be present and finite, with
  // dims->dim components, before setCentre runs.
  if (o.centre == KORVANE_CENTRE_GIVEN) {
    if (o.centre_vector == nullptr) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "korvane_index_create_with_options: KORVANE_CENTRE_GIVEN with a NULL centre_vector");
      return nullptr;
    }
    if (!korvane::allFinite({o.centre_vector, dims->dim})) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "korvane_index_create_with_options: the centre has a NaN or infinite component");
      return nullptr;
    }
  }
  korvane_index* handle = createIndex(o.ef_construction, o.seed, static_cast<RerankStore>(o.store),
                                      static_cast<RotationKind>(o.rotation),
                                      static_cast<korvane::Metric>(o.metric), *dims);
  if (handle == nullptr) return nullptr;
  // KORVANE_CENTRE_NONE sets neither a learnt nor a given centre.
  if (o.centre == KORVANE_CENTRE_LEARN) handle->index.setLearnsCentre(true);
  if (o.centre == KORVANE_CENTRE_GIVEN) {
    if (auto s = handle->index.setCentre({o.centre_vector, dims->dim}); !s) {
      // The vector was checked above: only memory can run out here.
      korvane_index_destroy(handle);
      outOfMemory();
      return nullptr;
    }
  }
  return handle;
}

// A NULL handle gives 0 without setting an error.
size_t korvane_index_dim(const korvane_index* handle) noexcept {
  return handle == nullptr ? 0 : handle->index.dim();
}

int korvane_index_rotation(const korvane_index* handle) noexcept {
  // -1 for a NULL handle, otherwise the rotation kind as its numeric value.
  if (handle == nullptr) return nullArgument("korvane_index_rotation");
  return static_cast<int>(handle->index.rotation().kind());
}

int korvane_index_metric(const korvane_index* handle) noexcept {
  if (handle == nullptr) return nullArgument("korvane_index_metric");
  return static_cast<int>(handle->index.metric());
}

int korvane_index_store(const korvane_index* handle) noexcept {
  if (handle == nullptr) return nullArgument("korvane_index_store");
  // The store the index actually uses, which is read back from the index and not the number passed
  // at creation.
  return static_cast<int>(handle->index.effectiveStore());
}

int32_t korvane_index_train(korvane_index* handle, const float* samples, size_t n) noexcept {
  if (handle == nullptr || samples == nullptr) return nullArgument("korvane_index_train");
  return guarded<int32_t>(-1, [&]() -> int32_t {
    const std::lock_guard writing(handle->writer);
    // Training is only allowed while the index holds no records; the writer lock keeps an add from
    // slipping in between this check and trainCentre.
    if (handle->index.payloadCount() > 0) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "korvane_index_train: the index already holds vectors; train it before the first add");
      return -1;
    }
    // Any failure other than memory is reported as no finite sample among the n.
    auto s = handle->index.trainCentre(samples, n);
    if (s) return 0;
    if (s.error() == Error::OutOfMemory) {
      setError(reasonOf(s.error()), "out of memory");
    } else {
      setError(KORVANE_ERROR_INVALID_ARGUMENT, "korvane_index_train: none of the %zu samples is finite",
               n);
    }
    return -1;
  });
}

int korvane_index_centre(const korvane_index* handle, float* out_centre) noexcept {
  if (handle == nullptr || out_centre == nullptr) return nullArgument("korvane_index_centre");
  // The centre may be set by a writer (the first batch may learn it).
  const std::lock_guard writing(handle->writer);
  const std::span<const float> centre = handle->index.centre();
  // Returns 0 when no centre is set and leaves out_centre untouched; otherwise copies every
  // component of the centre and returns 1.
  if (centre.empty()) return 0;
  std::copy(centre.begin(), centre.end(), out_centre);
  return 1;
}

// delete on NULL does nothing, so destroying a NULL handle is allowed.
void korvane_index_destroy(korvane_index* handle) noexcept { delete handle; }

size_t korvane_index_len(const korvane_index* handle) noexcept {
  return handle == nullptr ? 0 : handle->index.liveCount();
}

int korvane_index_contains(const korvane_index* handle, uint64_t id) noexcept {
  return handle != nullptr && handle->index.contains(id) ? 1 : 0;
}

size_t korvane_index_ids(const korvane_index* handle, uint64_t* out_ids, size_t capacity) noexcept {
  // out_ids may be NULL only with capacity 0, which asks for the count alone.
  if (handle == nullptr || (out_ids == nullptr && capacity > 0)) {
    nullArgument("korvane_index_ids");
    return 0;
  }
  // Between two commits, so that the ids are those of one state.
  const auto commits = handle->index.lockCommits();
  std::size_t written = 0;
  // Counting goes on past capacity, so the return is the full live count. Example: 10 live ids and
  // capacity 4 write 4 ids and return 10.
  handle->index.forEachLiveId([&](std::uint64_t id) {
    if (written < capacity) out_ids[written] = id;
    ++written;
  });
  return written;
}

// 0 for a NULL handle; the figure is read between commits.
size_t korvane_index_memory_bytes(const korvane_index* handle) noexcept {
  if (handle == nullptr) return 0;
  const auto commits = handle->index.lockCommits();
  return handle->index.memoryBytes();
}

int32_t korvane_index_remove(korvane_index* handle, uint64_t id) noexcept {
  if (handle == nullptr) return nullArgument("korvane_index_remove");
  return guarded<int32_t>(-1, [&]() -> int32_t {
    const std::lock_guard writing(handle->writer);
    // An error from remove means memory ran out; a false value means the id was not present.
    auto removed = handle->index.remove(id);
    if (removed && *removed) return 0;
    if (!removed) {
      outOfMemory();
    } else {
      setError(KORVANE_ERROR_NOT_FOUND, "id %" PRIu64 " is not in the index", id);
    }
    return -1;
  });
}

int32_t korvane_index_compact(korvane_index* handle, size_t threads) noexcept {
  if (handle == nullptr) return nullArgument("korvane_index_compact");
  return guarded<int32_t>(-1, [&]() -> int32_t {
    const std::lock_guard writing(handle->writer);
    auto s = handle->index.compact(threads);
    if (s) return 0;
    // compact can only fail on memory or a worker thread here, so any other error reads as a
    // thread failure.
    setError(reasonOf(s.error()), s.error() == Error::OutOfMemory
                                      ? "out of memory"
                                      : "a worker thread could not be started");
    return -1;
  });
}

int32_t korvane_index_stats(const korvane_index* handle, korvane_stats* out) noexcept {
  if (handle == nullptr || out == nullptr) return nullArgument("korvane_index_stats");
  const std::size_t size = out->size;
  // The caller's struct must at least reach the end of live_count, the first figure reported.
  if (size < offsetof(korvane_stats, live_count) + sizeof out->live_count) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT,
             "korvane_index_stats: size %zu is too small (set it to sizeof(korvane_stats))",
             size);
    return -1;
  }
  const Index& index = handle->index;
  // Commits wait while the figures are gathered, so counts, removed records and memory agree with
  // one another.
  const auto commits = index.lockCommits();
  const Index::RemovedRecords removed = index.removedRecords();
  // Each field only when the caller's structure reaches past its end.
  auto covers = [size](std::size_t offset) { return offset + sizeof(std::size_t) <= size; };
  if (covers(offsetof(korvane_stats, live_count))) out->live_count = index.liveCount();
  if (covers(offsetof(korvane_stats, record_count))) out->record_count = index.payloadCount();
  if (covers(offsetof(korvane_stats, removed_count))) out->removed_count = removed.count;
  if (covers(offsetof(korvane_stats, removed_bytes))) out->removed_bytes = removed.bytes;
  if (covers(offsetof(korvane_stats, memory_bytes))) out->memory_bytes = index.memoryBytes();
  if (covers(offsetof(korvane_stats, layer_count))) {
    out->layer_count = index.routing().layerCount();
  }
  return 0;
}

int32_t korvane_index_add(korvane_index* handle, uint64_t id, const float* coords) noexcept {
  if (handle == nullptr || coords == nullptr) return nullArgument("korvane_index_add");
  return guarded<int32_t>(-1, [&]() -> int32_t {
    const std::lock_guard writing(handle->writer);
    // Reads exactly dim floats from coords.
    auto s = handle->index.add(id, {coords, handle->index.dim()});
    if (s) return 0;
    // The message is set before duplicateId, which adds the id with position -1 since a single add
    // has none.
    if (s.error() == Error::DuplicateId) {
      setError(KORVANE_ERROR_DUPLICATE_ID, "id %" PRIu64 " is already in the index", id);
      return duplicateId(id, -1);
    }
    // From add, an invalid argument means a zero vector that a cosine index cannot normalise.
    if (s.error() == Error::InvalidArgument) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "the vector of id %" PRIu64 " has norm 0: a cosine index cannot scale it", id);
      return -1;
    }
    return insertionFailed(s.error());
  });
}

int32_t korvane_index_add_batch(korvane_index* handle, const uint64_t* ids, const float* coords,
                                size_t n, size_t threads) noexcept {
  // An empty batch succeeds before the pointers are checked, so NULL arrays are accepted when n is
  // 0.
  if (n == 0) return 0;
  if (handle == nullptr || ids == nullptr || coords == nullptr) {
    return nullArgument("korvane_index_add_batch");
  }
  return guarded<int32_t>(-1, [&]() -> int32_t {
    // firstZeroVector returns n when no vector has norm 0. The check runs before the writer lock
    // is taken and before anything is inserted.
    if (const std::size_t zero = handle->index.firstZeroVector(coords, n); zero != n) {
      setError(KORVANE_ERROR_INVALID_ARGUMENT,
               "the vector of id %" PRIu64 " (position %zu of the batch) has norm 0: a cosine "
               "index cannot scale it",
               ids[zero], zero);
      return -1;
    }
    std::size_t at = 0;
    const std::lock_guard writing(handle->writer);
    // On a duplicate, addBatch stores the position of the offending id in at.
    auto s = handle->index.addBatch({ids, n}, coords, threads, &at);
    if (s) return 0;
    if (s.error() == Error::DuplicateId) {
      // If the id is already in the index, the batch collided with stored data; otherwise the id
      // repeats within the batch itself.
      if (handle->index.contains(ids[at])) {
        setError(KORVANE_ERROR_DUPLICATE_ID,
                 "id %" PRIu64 " (position %zu of the batch) is already in the index", ids[at],
                 at);
      } else {
        setError(KORVANE_ERROR_DUPLICATE_ID,
                 "id %" PRIu64 " occurs twice in the batch (again at position %zu)", ids[at], at);
      }
      return duplicateId(ids[at], static_cast<std::int64_t>(at));
    }
    return insertionFailed(s.error());
  });
}

korvane_context* korvane_context_create(const korvane_index* handle, size_t m) noexcept {
  if (handle == nullptr) {
    nullArgument("korvane_context_create");
    return nullptr;
  }
  // A context with m of 0 is refused before SearchContext::init runs.
  if (m == 0) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT, "korvane_context_create: m must be at least 1");
    return nullptr;
  }
  return guarded<korvane_context*>(nullptr, [&]() -> korvane_context* {
    auto ctx = SearchContext::init(handle->index, m);
    // A failed init and a failed allocation are both reported as out of memory.
    korvane_context* made = ctx ? new (std::nothrow) korvane_context{std::move(*ctx)} : nullptr;
    if (made == nullptr) outOfMemory();
    return made;
  });
}

void korvane_context_destroy(korvane_context* ctx) noexcept { delete ctx; }

size_t korvane_search(const korvane_index* handle, korvane_context* ctx, const float* query,
                      size_t k, uint64_t* out_ids, float* out_scores) noexcept {
  if (handle == nullptr || ctx == nullptr || query == nullptr || out_ids == nullptr ||
      out_scores == nullptr) {
    nullArgument("korvane_search");
    return 0;
  }
  return guarded<size_t>(0, [&]() -> size_t {
    // Results are gathered on the stack, so k is capped at c_max_single_k. Example: k of 1000
    // yields at most 256 results, and the output arrays need room for min(k, 256) entries.
    std::array<SearchResult, c_max_single_k> results;
    const std::size_t kc = std::min(k, c_max_single_k);
    // The context must match the index's current size before the search walks it; the only failure
    // is memory.
    if (!handle->index.prepareContext(ctx->ctx)) {
      setError(KORVANE_ERROR_OUT_OF_MEMORY, "out of memory growing the search context");
      return 0;
    }
    const std::size_t count = handle->index.search(ctx->ctx, query, std::span(results).first(kc));
    return copyResults(results.data(), count, out_ids, out_scores);
  });
}

size_t korvane_search_filtered(const korvane_index* handle, korvane_context* ctx,
                               const float* query, const uint64_t* allowed, size_t allowed_len,
                               size_t k, uint64_t* out_ids, float* out_scores) noexcept {
  if (handle == nullptr || ctx == nullptr || query == nullptr || out_ids == nullptr ||
      out_scores == nullptr || (allowed == nullptr && allowed_len != 0)) {
    nullArgument("korvane_search_filtered");
    return 0;
  }
  // k of 0 returns 0 without setting an error.
  if (k == 0) return 0;
  return guarded<size_t>(0, [&]() -> size_t {
    std::array<SearchResult, c_max_single_k> results;
    const std::size_t kc = std::min(k, c_max_single_k);
    // The allowed ids go to searchFiltered as a span; no prepareContext call happens on this path.
    const std::size_t count = handle->index.searchFiltered(
        ctx->ctx, query, {allowed, allowed_len}, std::span(results).first(kc));
    return copyResults(results.data(), count, out_ids, out_scores);
  });
}

korvane_filter* korvane_filter_create(const korvane_index* handle, const uint64_t* ids,
                                      size_t n) noexcept {
  if (handle == nullptr || (ids == nullptr && n != 0)) {
    nullArgument("korvane_filter_create");
    return nullptr;
  }
  return guarded<korvane_filter*>(nullptr, [&]() -> korvane_filter* {
    // The filter is tied to this index, which checkFilter later verifies before any search uses
    // it.
    auto filter = AllowFilter::fromIds(handle->index, {ids, n});
    korvane_filter* made =
        filter ? new (std::nothrow) korvane_filter{std::move(*filter)} : nullptr;
    if (made == nullptr) outOfMemory();
    return made;
  });
}

korvane_filter* korvane_filter_create_predicate(const korvane_index* handle,
                                                korvane_allow_fn allow, void* user) noexcept {
  if (handle == nullptr || allow == nullptr) {
    nullArgument("korvane_filter_create_predicate");
    return nullptr;
  }
  return guarded<korvane_filter*>(nullptr, [&]() -> korvane_filter* {
    korvane_filter* made = new (std::nothrow)
        korvane_filter{AllowFilter::fromPredicate(handle->index, allow, user)};
    if (made == nullptr) outOfMemory();
    return made;
  });
}

void korvane_filter_destroy(korvane_filter* filter) noexcept { delete filter; }

int korvane_filter_choice(const korvane_index* handle, const korvane_filter* filter,
                          size_t m) noexcept {
  if (handle == nullptr || filter == nullptr) return nullArgument("korvane_filter_choice");
  if (!checkFilter("korvane_filter_choice", handle, filter)) return -1;
  return guarded<int>(-1, [&]() -> int {
    // The strategy the index would choose for this filter and m, returned as its numeric
    // FilterStrategy value.
    return static_cast<int>(handle->index.chooseStrategy(filter->filter, m));
  });
}

size_t korvane_search_filter(const korvane_index* handle, korvane_context* ctx, const float* query,
                             const korvane_filter* filter, int strategy, size_t k,
                             uint64_t* out_ids, float* out_scores) noexcept {
  if (handle == nullptr || ctx == nullptr || query == nullptr || filter == nullptr ||
      out_ids == nullptr || out_scores == nullptr) {
    nullArgument("korvane_search_filter");
    return 0;
  }
  if (k == 0) return 0;
  if (!checkFilterCall("korvane_search_filter", handle, filter, strategy)) return 0;
  return guarded<size_t>(0, [&]() -> size_t {
    std::array<SearchResult, c_max_single_k> results;
    const std::size_t kc = std::min(k, c_max_single_k);
    const auto how = static_cast<FilterStrategy>(strategy);
    // Automatic is resolved here with the context's own m, so searchAllowed always receives either
    // graph or scan.
    const bool walks = how == FilterStrategy::graph ||
                       (how == FilterStrategy::automatic &&
                        handle->index.chooseStrategy(filter->filter, ctx->ctx.m()) ==
                            FilterStrategy::graph);
    // Only a graph walk uses the context's visited state, so a scan skips preparing it.
    if (walks && !handle->index.prepareContext(ctx->ctx)) {
      setError(KORVANE_ERROR_OUT_OF_MEMORY, "out of memory growing the search context");
      return 0;
    }
    const std::size_t count = handle->index.searchAllowed(
        ctx->ctx, query, filter->filter, walks ? FilterStrategy::graph : FilterStrategy::scan,
        std::span(results).first(kc));
    return copyResults(results.data(), count, out_ids, out_scores);
  });
}

// The arguments every batch search shares: the result buffer's size in
// bytes must fit in 64 bits, and the arrays a non-empty call writes or reads
// must be there. Records the failure and returns false when one is wrong.
static bool checkBatchArguments(const char* name, const float* queries, std::size_t n, std::size_t k,
                         const std::uint64_t* out_ids, const float* out_scores,
                         const std::size_t* out_counts) noexcept {
  // c_max_cells is 2^60. Rejecting n >= 2^60 / k keeps n * k below 2^60. Example: k of 1024 (2^10)
  // allows n up to 2^50 - 1.
  constexpr std::size_t c_max_cells = std::size_t{1} << 60;
  if (k != 0 && n >= c_max_cells / k) {
    setError(KORVANE_ERROR_INVALID_ARGUMENT, "%s: n * k (%zu * %zu) is too large", name, n, k);
    return false;
  }
  // Pointers are required only for a call that reads or writes them: queries and counts when n >
  // 0, ids and scores when k > 0 as well.
  if ((n > 0 && (queries == nullptr || out_counts == nullptr)) ||
      (n > 0 && k > 0 && (out_ids == nullptr || out_scores == nullptr))) {
    nullArgument(name);
    return false;
  }
  return true;
}

int32_t korvane_search_filter_batch(const korvane_index* handle, const float* queries, size_t n,
                                    const korvane_filter* filter, int strategy, size_t k,
                                    size_t m, size_t threads, uint64_t* out_ids,
                                    float* out_scores, size_t* out_counts) noexcept {
  if (handle == nullptr || filter == nullptr) return nullArgument("korvane_search_filter_batch");
  if (!checkFilterCall("korvane_search_filter_batch", handle, filter, strategy)) return -1;
  if (!checkBatchArguments("korvane_search_filter_batch", queries, n, k, out_ids, out_scores, out_counts)) {
    return -1;
  }
  return guarded<int32_t>(-1, [&]() -> int32_t {
    // One row of k results per query, laid out at k * q, plus one count per query.
    auto results = korvane::Buffer<SearchResult>::make(n * k);
    auto counts = korvane::Buffer<std::size_t>::make(n);
    if (!results || !counts) {
      outOfMemory();
      return -1;
    }
    // Automatic, scan and graph all go to the batch as the caller passed them.
    if (auto s = handle->index.searchAllowedBatch(queries, k, results->span(), counts->span(),
                                                  filter->filter,
                                                  static_cast<FilterStrategy>(strategy), m,
                                                  threads);
        !s) {
      setError(reasonOf(s.error()), "%s",
               s.error() == Error::OutOfMemory       ? "out of memory"
               : s.error() == Error::SystemResources ? "a worker thread could not be started"
                                                     : "the search failed");
      return -1;
    }
    // Query q's results go to out_ids and out_scores at k * q; a row with fewer than k hits leaves
    // the rest of its slots untouched.
    for (std::size_t q = 0; q < n; ++q) {
      out_counts[q] = (*counts)[q];
      copyResults(results->data() + k * q, (*counts)[q], out_ids + k * q, out_scores + k * q);
    }
    return 0;
  });
}

int32_t korvane_search_batch(const korvane_index* handle, const float* queries, size_t n,
                             size_t k, size_t m, size_t threads, uint64_t* out_ids,
                             float* out_scores, size_t* out_counts) noexcept {
  if (handle == nullptr) return nullArgument("korvane_search_batch");
  if (!checkBatchArguments("korvane_search_batch", queries, n, k, out_ids, out_scores, out_counts)) {
    return -1;
  }
  return guarded<int32_t>(-1, [&]() -> int32_t {
    // Results and counts are gathered aside and copied only on success, so
    // a failed call writes nothing to the caller's arrays.
    auto results = korvane::Buffer<SearchResult>::make(n * k);
    auto counts = korvane::Buffer<std::size_t>::make(n);
    if (!results || !counts) {
      outOfMemory();
      return -1;
    }
    // m sizes the contexts the batch builds; threads is passed through to the core.
    if (auto s = handle->index.searchBatch(queries, k, results->span(), counts->span(), m, threads);
        !s) {
      setError(reasonOf(s.error()), "%s",
               s.error() == Error::OutOfMemory       ? "out of memory"
               : s.error() == Error::SystemResources ? "a worker thread could not be started"
                                                     : "the search failed");
      return -1;
    }
    for (std::size_t q = 0; q < n; ++q) {
      out_counts[q] = (*counts)[q];
      copyResults(results->data() + k * q, (*counts)[q], out_ids + k * q, out_scores + k * q);
    }
    return 0;
  });
}

int32_t korvane_index_save(const korvane_index* handle, const char* path) noexcept {
  if (handle == nullptr || path == nullptr) return nullArgument("korvane_index_save");
  return guarded<int32_t>(-1, [&]() -> int32_t {
    FailureInfo why;
    // The file is the index between two commits; commits wait meanwhile.
    const auto commits = handle->index.lockCommits();
    // The system file operations do the writing; FailureInfo collects what failed and where for
    // the message.
    auto s = korvane::save(handle->index, path, korvane::systemFileOps(), &why);
    if (s) return 0;
    setFileError(path, s.error(), why);
    return -1;
  });
}

korvane_index* korvane_index_load(const char* path) noexcept {
  if (path == nullptr) {
    nullArgument("korvane_index_load");
    return nullptr;
  }
  return guarded<korvane_index*>(nullptr, [&]() -> korvane_index* {
    FailureInfo why;
    // The file is read with the library's c_load_window setting; on failure FailureInfo explains
    // why.
    auto loaded = korvane::load(path, korvane::c_load_window, &why);
    if (!loaded) {
      setFileError(path, loaded.error(), why);
      return nullptr;
    }
    // Labels are not part of a handle: they go when `loaded` does.
    korvane_index* handle = new (std::nothrow) korvane_index{std::move(loaded->index), {}};
    if (handle == nullptr) outOfMemory();
    return handle;
  });
}

}  // extern "C"
