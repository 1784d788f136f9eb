/*
 * korvane.h - approximate nearest-neighbour search over float vectors
 * (3072 components unless chosen otherwise) by inner product, cosine
 * similarity or Euclidean distance.
 *
 * An index keeps every vector rotated by a seeded random orthogonal
 * transform (a dense matrix, or signs and Walsh-Hadamard transforms; see
 * KORVANE_ROTATION_*): the signs of the rotated vector (a routing code of
 * one bit per component) place it in a layered proximity graph searched by
 * Hamming distance, a 3-bit payload scores graph candidates through a
 * per-query table, and an 8-bit copy rescores the best of them. Results
 * come best first: larger scores mean more similar, except with
 * KORVANE_METRIC_L2, whose scores are distances in ascending order.
 *
 * Conventions
 *  1. Vectors are arrays of exactly korvane_index_dim(handle) floats (3072,
 *     korvane_dim(), unless the index was made with another
 *     korvane_options.dimension); there is no length argument: every call
 *     that takes vectors reads that many floats per vector. Ids are
 *     caller-chosen 64-bit integers ("user ids").
 *  2. Result codes: 0 success; -1 any other failure (out of memory, a file
 *     error, a worker thread that failed to start, an id that
 *     korvane_index_remove does not find, a NULL argument); -2 duplicate id
 *     (already live in the index, or repeated within a batch); -3 dimension
 *     mismatch (cannot arise through this interface). Functions returning a
 *     pointer return NULL on every failure and then leave nothing allocated.
 *     These codes are frozen.
 *  3. Ownership: a handle from korvane_index_create or korvane_index_load is
 *     released with korvane_index_destroy; a context from
 *     korvane_context_create with korvane_context_destroy, and a filter
 *     from korvane_filter_create or korvane_filter_create_predicate with
 *     korvane_filter_destroy, each independently of its handle. The library keeps no pointer to caller arrays after a call.
 *  4. NULL: both destroy functions accept NULL. Every other function rejects
 *     a NULL handle, context or array it needs (code -1, count 0 or NULL
 *     result) instead of crashing. Arrays shorter than described cannot be
 *     detected and are undefined behaviour.
 *  5. Arrays: a call writes its output arrays (out_ids, out_scores,
 *     out_counts) only after it has read every input array (vectors,
 *     queries, ids, allow-lists), so an output may share memory with an
 *     input (out_ids may be the allow-list, say). Two outputs of one call
 *     must not overlap each other.
 *  6. Threads: one writer and any number of readers may use a handle at
 *     the same time.
 *     - Readers: the searches (korvane_search, korvane_search_filtered,
 *       korvane_search_filter and the batch searches, each single search
 *       with its own context), korvane_index_len, korvane_index_contains,
 *       korvane_index_ids, korvane_index_stats,
 *       korvane_index_memory_bytes, korvane_context_create,
 *       korvane_filter_create(_predicate), korvane_filter_choice and
 *       korvane_index_save. Searches, len, contains and context creation
 *       take no lock and never wait for a writer; korvane_index_ids,
 *       korvane_index_stats, korvane_index_memory_bytes and
 *       korvane_index_save wait for at most one vector's commit, and
 *       commits wait while they read (a save of n vectors holds commits
 *       off for as long as it takes to write the file).
 *     - Writers: korvane_index_add, korvane_index_add_batch,
 *       korvane_index_remove and korvane_index_train. The library
 *       serialises them: a writer called while another runs waits for it.
 *       korvane_index_centre waits for a running writer too.
 *     - Exclusive: korvane_index_compact and korvane_index_destroy need
 *       the handle to themselves (no reader, no writer); so does a
 *       filter's or a context's destruction while a call uses it.
 *     What a reader sees: a vector being added is wholly visible or not
 *     at all; once korvane_index_add returns, every search that starts
 *     afterwards can find it (and korvane_index_contains says 1). A batch
 *     commits in input order, so a reader sees a prefix of it. Once
 *     korvane_index_remove returns, no search that starts afterwards
 *     returns that id. korvane_index_len, korvane_index_ids and a file
 *     saved meanwhile describe the index between two commits. A context
 *     made before the index grew keeps working: a search grows it (the one
 *     case where a search allocates). A context is used by one thread at
 *     a time. The library starts threads only inside
 *     korvane_index_add_batch, korvane_index_compact and the batch
 *     searches, and joins them before returning.
 *  7. Determinism: the same seed and the same calls in the same order give
 *     bit-identical indexes, files and results, whatever the thread counts.
 *  8. The library prints nothing, reads no environment and no files other
 *     than those passed to korvane_index_load. The CPU must support AVX2,
 *     FMA, BMI1/2, LZCNT and POPCNT (x86-64-v3).
 *  9. Errors: when a call fails, korvane_last_error_code() says why as a
 *     frozen value (enum korvane_error_code), with its details as data
 *     (errno, byte offset, id, position), and korvane_last_error() in
 *     words, on the thread that made the call. Programs decide by the code;
 *     the wording of messages may change.
 */
#ifndef KORVANE_H
#define KORVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

/* No function of this interface throws. */
#ifdef __cplusplus
#define KORVANE_NOEXCEPT noexcept
#else
#define KORVANE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An index: rotation, stored vectors, routing graph, id map. Opaque. */
typedef struct korvane_index korvane_index;

/* Per-caller search scratch for one index. Opaque. */
typedef struct korvane_context korvane_context;

/* Rerank stores: what an index keeps of every vector to rescore the best
 * candidates of a search. The values are those of the index file. */
#define KORVANE_STORE_NONE 0 /* nothing: results carry payload scores   */
#define KORVANE_STORE_FP32 1 /* the rotated vector: exact inner products */
#define KORVANE_STORE_SQ8 2  /* an 8-bit copy: close approximations      */

/* Rotations: the seeded orthogonal transform every vector and query passes
 * through first. The values are those of the index file.
 *  DENSE      a drawn 3072 x 3072 orthonormal matrix: 36 MiB per index and
 *             in every file, about a second to create, 9.4 million
 *             multiply-adds per vector and per query.
 *  STRUCTURED random signs and fast Walsh-Hadamard transforms over two
 *             overlapping windows of 2048 components, in rounds: 1 KiB,
 *             created in microseconds, about 50,000 additions per vector.
 *             Its files use a layout that library versions without it
 *             refuse by its first four bytes. */
#define KORVANE_ROTATION_DENSE 0
#define KORVANE_ROTATION_STRUCTURED 1

/* Centres: the point every vector and query is taken relative to before
 * the rotation (see korvane_index_train). The values are those of
 * korvane_options.centre.
 *  NONE   no centre, unless korvane_index_train gives one.
 *  LEARN  the mean of the first korvane_index_add_batch call, when it
 *         brings 256 vectors or more to the empty index (those with a NaN or
 *         infinite component left out). A smaller first batch, or a first
 *         korvane_index_add, leaves the index without a centre for good:
 *         vectors coded without one cannot be coded again. Add at least 256
 *         vectors first, or call korvane_index_train, to be sure of one.
 *  GIVEN  the dimension's floats at korvane_options.centre_vector, copied at
 *         creation; all must be finite. */
#define KORVANE_CENTRE_NONE 0
#define KORVANE_CENTRE_LEARN 1
#define KORVANE_CENTRE_GIVEN 2

/* Metrics: what a score measures. The values are those of the index file.
 *  INNER_PRODUCT  <q, x> of the vectors as given.
 *  COSINE         every vector and query is scaled to unit length first
 *                 (before the centre and the rotation), so scores are
 *                 cosine similarities in [-1, 1] (as the rerank store gives
 *                 them); a vector of norm 0 is refused
 *                 (KORVANE_ERROR_INVALID_ARGUMENT, the message names its
 *                 id); a query of norm 0 is taken as it is, and every score
 *                 is then about 0. Files of cosine indexes use the layout of
 *                 KORVANE_ROTATION_STRUCTURED whatever the rotation.
 *  L2             the squared Euclidean distance |q - x|^2, computed as
 *                 |q|^2 - 2<q, x> + |x|^2 with |x|^2 kept per vector from
 *                 the input (relative to the centre when the index has
 *                 one) and <q, x> estimated as for the inner product.
 *                 Results come in ascending distance (smaller is closer);
 *                 scores of the other metrics come in descending order.
 *                 Files of L2 indexes use the layout of
 *                 KORVANE_ROTATION_STRUCTURED whatever the rotation. */
#define KORVANE_METRIC_INNER_PRODUCT 0
#define KORVANE_METRIC_COSINE 1
#define KORVANE_METRIC_L2 2

/*
 * Settings of a new index, for korvane_index_create_with_options. Fill one
 * with korvane_options_init, then change the fields wanted: later versions
 * add fields at the end, and `size` tells the library which ones the caller
 * knows (those it does not take their defaults).
 */
typedef struct korvane_options {
  /* sizeof(korvane_options) as the caller was compiled; set by
   * korvane_options_init. */
  size_t size;
  /* Beam width of insertion searches, raised to at least 32; larger builds
   * a better graph, more slowly. Default 64. */
  size_t ef_construction;
  /* Fixes the rotation (any value, 0 included). Default 0. */
  uint64_t seed;
  /* The rerank store, KORVANE_STORE_*. Default KORVANE_STORE_SQ8. */
  int32_t store;
  /* The rotation, KORVANE_ROTATION_*. Default KORVANE_ROTATION_STRUCTURED. */
  int32_t rotation;
  /* The centre, KORVANE_CENTRE_*. Default KORVANE_CENTRE_LEARN; a caller
   * whose struct ends before this field gets that default too. */
  int32_t centre;
  /* With KORVANE_CENTRE_GIVEN: `dimension` floats, copied by
   * korvane_index_create_with_options. Otherwise not read. Default NULL. */
  const float* centre_vector;
  /* The metric, KORVANE_METRIC_*. Default KORVANE_METRIC_INNER_PRODUCT. */
  int32_t metric;
  /* Components of every vector, 1 to 16384. Default 3072. Every call that
   * takes vectors (add, add_batch, train, the searches, centre_vector)
   * reads korvane_index_dim(handle) floats per vector. Codes are laid out
   * over the dimension rounded up to a multiple of 64 (the routing bits);
   * the components added are zero and change no score. A dimension other
   * than 3072 makes files of the layout of KORVANE_ROTATION_STRUCTURED
   * whatever the rotation. KORVANE_ROTATION_DENSE holds (rounded dimension)^2
   * floats and costs that times the rounded dimension to create: 1 GiB and
   * many minutes at 16384. */
  size_t dimension;
} korvane_options;

/* Fills the first `size` bytes of `options` for a caller whose struct is
 * `size` bytes long: the defaults above for the fields that fit, zero for
 * any bytes past this version's struct, and `size` in options->size. Never
 * writes past `size` bytes. NULL, or a size too small to hold the size
 * field, is ignored. */
KORVANE_API void korvane_options_init_sized(korvane_options* options,
                                            size_t size) KORVANE_NOEXCEPT;

/* Fills `options` with the defaults above and sets its size. NULL is
 * ignored. Programs compiled with this header call it through the macro
 * below, which passes the size of the struct they were compiled with, so
 * that a later library, whose struct is longer, never writes past theirs.
 * The function itself (for programs that called it before the macro
 * existed) fills the struct as this header declares it. */
KORVANE_API void korvane_options_init(korvane_options* options) KORVANE_NOEXCEPT;
#define korvane_options_init(options) \
  korvane_options_init_sized((options), sizeof(korvane_options))

/* The library's version, "MAJOR.MINOR.PATCH". A static string. */
KORVANE_API const char* korvane_version(void) KORVANE_NOEXCEPT;

/*
 * Why the last call that failed on this thread failed: a message such as
 * "cannot open 'x.korvane': No such file or directory (errno 2)", "'x' is
 * damaged: neighbour id out of range (at byte 37749012)" or "id 42 is
 * already in the index". A failed call is one that returns -1, -2, -3 or
 * NULL, or a search that returns 0 because of a NULL argument or a lack of
 * memory. Messages that come from a failed system call end with
 * "(errno N)". Successful calls leave the message as it was; before any
 * failure it is "". Never NULL. The string belongs to the thread and stays
 * valid until its next failing call.
 */
KORVANE_API const char* korvane_last_error(void) KORVANE_NOEXCEPT;

/*
 * Why the last call that failed on this thread failed, as data. Every
 * failing call sets the code and its details together with the message;
 * successful calls leave all of them as they were. The values are frozen;
 * new ones may be added at the end.
 */
enum korvane_error_code {
  KORVANE_ERROR_NONE = 0,             /* no failure yet on this thread      */
  KORVANE_ERROR_OUT_OF_MEMORY = 1,
  KORVANE_ERROR_INVALID_ARGUMENT = 2, /* NULL, zero m, out-of-range value,
                                         unknown store/option value         */
  KORVANE_ERROR_DUPLICATE_ID = 3,     /* id live, or repeated in a batch;
                                         korvane_last_error_id/_position   */
  KORVANE_ERROR_NOT_FOUND = 4,        /* remove: the id is not live         */
  KORVANE_ERROR_IO = 5,               /* a system call failed (open, read,
                                         write, fsync, rename...), or the
                                         path is not a regular file;
                                         korvane_last_error_errno          */
  KORVANE_ERROR_NOT_AN_INDEX = 6,     /* not a file of this format (magic)  */
  KORVANE_ERROR_CORRUPT = 7,          /* damaged file; korvane_last_error_offset */
  KORVANE_ERROR_INCOMPATIBLE = 8,     /* written with other build constants
                                         (dimension, max edges, routing
                                         bits) or a layout version this
                                         library does not know             */
  KORVANE_ERROR_THREAD = 9,           /* a worker thread failed to start    */
  KORVANE_ERROR_DIMENSION = 10,       /* vector length differs from the index's */
  KORVANE_ERROR_INTERNAL = 11         /* anything else                      */
};

/* The korvane_error_code of the last failed call on this thread;
 * KORVANE_ERROR_NONE before any failure. */
KORVANE_API int korvane_last_error_code(void) KORVANE_NOEXCEPT;

/* For KORVANE_ERROR_IO: the errno of the system call that failed (ENOENT,
 * EACCES, ENOSPC, ...), EISDIR for a directory where a regular file is
 * needed, 0 for another kind of file (a FIFO, a device, a socket). 0 for
 * every other code. */
KORVANE_API int korvane_last_error_errno(void) KORVANE_NOEXCEPT;

/* For KORVANE_ERROR_CORRUPT: the byte offset in the file at which the
 * failed check was made, or -1 when the damage has no single place (the
 * file shrank while it was read). -1 for every other code. */
KORVANE_API int64_t korvane_last_error_offset(void) KORVANE_NOEXCEPT;

/* For KORVANE_ERROR_DUPLICATE_ID: the refused id. 0 for every other code. */
KORVANE_API uint64_t korvane_last_error_id(void) KORVANE_NOEXCEPT;

/* For KORVANE_ERROR_DUPLICATE_ID from korvane_index_add_batch: the
 * position in `ids` of the refused id (for an id repeated in the batch, its
 * second occurrence). -1 for korvane_index_add and every other code. */
KORVANE_API int64_t korvane_last_error_position(void) KORVANE_NOEXCEPT;

/* The default number of components of a vector: 3072, the dimension of
 * every index made by korvane_index_create and _with_store. An index made
 * with options may have another: korvane_index_dim. */
KORVANE_API size_t korvane_dim(void) KORVANE_NOEXCEPT;

/* The width of the routing code in bits at the default dimension: 3072. An
 * index of dimension d has d rounded up to a multiple of 64. */
KORVANE_API size_t korvane_routing_bits(void) KORVANE_NOEXCEPT;

/* The number of components of every vector of this index (the
 * korvane_options.dimension it was made with; 3072 for korvane_index_create
 * and for files written before dimensions could be chosen); 0 for NULL. */
KORVANE_API size_t korvane_index_dim(const korvane_index* handle) KORVANE_NOEXCEPT;

/*
 * Creates an empty index with the dense rotation. `seed` fixes the random
 * rotation (any value, including 0); `ef_construction` is the beam width of
 * insertion searches, raised to at least 32 (larger builds a better graph,
 * more slowly). Creation draws and orthonormalises a 3072 x 3072 matrix
 * (about a second, 36 MiB). Returns the handle, or NULL when memory runs
 * out. korvane_index_create_with_options makes the other kinds.
 */
KORVANE_API korvane_index* korvane_index_create(size_t ef_construction, uint64_t seed) KORVANE_NOEXCEPT;

/*
 * Creates an empty index with the rerank store `store` (KORVANE_STORE_NONE,
 * _FP32 or _SQ8); otherwise as korvane_index_create, which is this with
 * KORVANE_STORE_SQ8. FP32 keeps 12 KiB more per vector than payload-only
 * and makes the final scores exact inner products; SQ8 keeps 3 KiB; NONE
 * keeps nothing, and results are ranked and scored by their 3-bit payloads.
 * Returns NULL for another store value or when memory runs out.
 */
KORVANE_API korvane_index* korvane_index_create_with_store(size_t ef_construction, uint64_t seed,
                                                           int store) KORVANE_NOEXCEPT;

/*
 * Creates an empty index with the settings in `options` (see
 * korvane_options). korvane_index_create is this with the defaults but
 * KORVANE_ROTATION_DENSE and KORVANE_CENTRE_NONE. Returns NULL for a NULL
 * `options`, a size smaller than that of the `size` field, a store, rotation,
 * centre or metric value not listed, a dimension outside 1 to 16384,
 * KORVANE_CENTRE_GIVEN with a NULL centre_vector
 * or one with a NaN or infinite component, bytes past the fields this
 * version knows that are not all zero (settings of a newer version), or when
 * memory runs out.
 */
KORVANE_API korvane_index* korvane_index_create_with_options(const korvane_options* options) KORVANE_NOEXCEPT;

/* The rotation of the index (KORVANE_ROTATION_*), or -1 for NULL. */
KORVANE_API int korvane_index_rotation(const korvane_index* handle) KORVANE_NOEXCEPT;

/* The metric of the index (KORVANE_METRIC_*), or -1 for NULL. An index
 * loaded from a file written before metrics has
 * KORVANE_METRIC_INNER_PRODUCT. */
KORVANE_API int korvane_index_metric(const korvane_index* handle) KORVANE_NOEXCEPT;

/* The rerank store of the index (KORVANE_STORE_*), or -1 for NULL. An
 * index loaded from a file whose store was incomplete has
 * KORVANE_STORE_NONE. */
KORVANE_API int korvane_index_store(const korvane_index* handle) KORVANE_NOEXCEPT;

/*
 * Makes the mean of n sample vectors (samples[dim * i ..], dim =
 * korvane_index_dim(handle)) the centre of
 * an index that holds no vector yet. With a centre c, every vector x is
 * coded as x - c: the routing code, the payload and the rerank copy then
 * spend their precision on what tells vectors apart instead of on what
 * they share, which restores recall on data whose vectors point the same
 * way (embeddings whose random pairs have cosines of 0.2 to 0.8, all-
 * positive features). Scores stay the inner products <q, x>: each vector
 * keeps the full-precision term <c, x - c>, and each query adds <q, c>.
 * Samples with a NaN or infinite component are left out of the mean.
 * Returns 0; -1 when the index holds vectors (removed ones count), when n
 * is 0 or no sample is finite, when memory runs out, or for NULL
 * arguments. A failed call changes nothing. Any sample from the data
 * serves (a few hundred vectors are enough); the index keeps the centre for
 * good and writes it into its files, which then use the layout of
 * KORVANE_ROTATION_STRUCTURED whatever the rotation. A centre given in the
 * options or trained earlier is replaced.
 */
KORVANE_API int32_t korvane_index_train(korvane_index* handle, const float* samples,
                                        size_t n) KORVANE_NOEXCEPT;

/*
 * Copies the centre of the index (korvane_index_dim(handle) floats) to
 * `out_centre` and returns
 * 1; returns 0 and writes nothing when the index has no centre, -1 for NULL
 * arguments.
 */
KORVANE_API int korvane_index_centre(const korvane_index* handle,
                                     float* out_centre) KORVANE_NOEXCEPT;

/* Releases the index and everything it owns. NULL is ignored. Contexts made
 * for it are not touched. */
KORVANE_API void korvane_index_destroy(korvane_index* handle) KORVANE_NOEXCEPT;

/* The number of live vectors (added and not removed); 0 for NULL. */
KORVANE_API size_t korvane_index_len(const korvane_index* handle) KORVANE_NOEXCEPT;

/* 1 when `id` is live in the index, 0 when it is not or for NULL. */
KORVANE_API int korvane_index_contains(const korvane_index* handle, uint64_t id) KORVANE_NOEXCEPT;

/*
 * Writes the live ids, in the order they were added, to out_ids[0 ..
 * min(capacity, count) - 1] and returns count, the number of live ids
 * (korvane_index_len); call with capacity 0 (out_ids may then be NULL) to
 * learn it. 0 for a NULL handle, or a NULL out_ids with capacity > 0.
 */
KORVANE_API size_t korvane_index_ids(const korvane_index* handle, uint64_t* out_ids,
                                     size_t capacity) KORVANE_NOEXCEPT;

/* The bytes of memory the index holds (its arrays' capacities, the
 * rotation included), 0 for NULL. Contexts are not counted. */
KORVANE_API size_t korvane_index_memory_bytes(const korvane_index* handle) KORVANE_NOEXCEPT;

/*
 * Deletes the vector with user id `id`. Returns 0 when it was live and is
 * now deleted; -1 when it is not live (never added, already removed), when
 * memory runs out (the index is then unchanged), or for a NULL handle.
 * Deletion only marks: the vector's records stay, and the id may be added
 * again later (it then gets new records).
 */
KORVANE_API int32_t korvane_index_remove(korvane_index* handle, uint64_t id) KORVANE_NOEXCEPT;

/*
 * Drops the records of every removed vector (its 3-bit payload, its rerank
 * copy and its graph node), so that memory, file size and search work
 * follow the live vectors again. The live vectors keep their ids, scores
 * and order; nothing is rotated or encoded again. Graph lists that led
 * through a removed vector are reconnected to the vectors it led to, chosen
 * by the rule insertion uses. Works on `threads` worker threads (0 counts
 * as 1; at most a few per hardware thread are started); the compacted
 * index, and every file and result after it, are the same for every thread
 * count. Needs exclusive use of the handle, and memory for a copy of the
 * live records while it runs. Returns 0 (also when nothing was removed:
 * the index is then unchanged); -1 when memory runs out
 * (KORVANE_ERROR_OUT_OF_MEMORY), a thread fails to start
 * (KORVANE_ERROR_THREAD) or for a NULL handle (KORVANE_ERROR_INVALID_ARGUMENT):
 * the index is then exactly as before.
 *
 * Contexts made before a compaction are stale afterwards, as after growth:
 * they stay safe to use and give the same results as new ones (a context
 * keeps no reference into the index between calls, and its buffers are at
 * least as large as the compacted index needs), but they keep the memory
 * of the larger index; make new ones to release it. Filters made from ids
 * (korvane_filter_create) before a compaction that drops something are
 * refused by the searches afterwards; predicate filters stay usable.
 */
KORVANE_API int32_t korvane_index_compact(korvane_index* handle, size_t threads) KORVANE_NOEXCEPT;

/*
 * Figures of an index, filled by korvane_index_stats. Set `size` to
 * sizeof(korvane_stats) before the call: later versions of the library add
 * fields at the end only, and fill only those that fit in `size`.
 */
typedef struct korvane_stats {
  size_t size;          /* set by the caller: sizeof(korvane_stats)        */
  size_t live_count;    /* live vectors (korvane_index_len)                */
  size_t record_count;  /* stored vectors, removed ones included           */
  size_t removed_count; /* removed vectors whose records are still held:
                         * what korvane_index_compact would drop           */
  size_t removed_bytes; /* the bytes those records take (payloads, rerank
                         * copies, graph records; not spare capacity)      */
  size_t memory_bytes;  /* korvane_index_memory_bytes                      */
  size_t layer_count;   /* layers of the routing graph                     */
} korvane_stats;

/*
 * Fills the fields of *out that fit in out->size (see korvane_stats).
 * Returns 0, or -1 (KORVANE_ERROR_INVALID_ARGUMENT) for a NULL handle or
 * out, or an out->size smaller than that of its first two fields (nothing
 * is then written). Reads the index only.
 */
KORVANE_API int32_t korvane_index_stats(const korvane_index* handle, korvane_stats* out) KORVANE_NOEXCEPT;

/*
 * Adds the vector `coords` (korvane_index_dim(handle) floats) under user
 * id `id`. Returns 0, -2
 * when `id` is live, -1 when memory runs out, for NULL arguments, or for a
 * vector of norm 0 in a KORVANE_METRIC_COSINE index. A failed
 * call leaves the index exactly as before. NaN and infinite components are
 * accepted; such a vector scores unpredictably but never affects others.
 */
KORVANE_API int32_t korvane_index_add(korvane_index* handle, uint64_t id, const float* coords) KORVANE_NOEXCEPT;

/*
 * Adds n vectors: ids[i] with coords[dim * i .. dim * i + dim - 1] (dim =
 * korvane_index_dim(handle)), in input
 * order, spreading the rotation, encoding and graph planning over `threads`
 * worker threads (0 counts as 1; at most a few per hardware thread are
 * started whatever is asked, which changes no result). The index is the same
 * for every thread count and gets the same internal numbering and levels as
 * n single additions. Returns 0; -2, with nothing inserted, when an id is
 * live or occurs twice in ids; -1, with nothing inserted, when a vector of
 * a KORVANE_METRIC_COSINE index has norm 0 (the message names its id and
 * position); -1 when memory runs out or a thread fails to
 * start: the vectors committed before the failure stay (korvane_index_len
 * tells how many), the failing one leaves no trace. n = 0 returns 0.
 */
KORVANE_API int32_t korvane_index_add_batch(korvane_index* handle, const uint64_t* ids,
                                            const float* coords, size_t n, size_t threads) KORVANE_NOEXCEPT;

/*
 * Makes a search context with breadth m: the number of graph candidates a
 * search considers (larger is slower and more accurate; 64 to 256 is
 * typical). Any m >= 1 is accepted: a search never considers more
 * candidates than the index holds vectors, so the context holds
 * min(m, vectors) of them, and a larger m changes nothing. Returns NULL for
 * m = 0, a NULL handle, or when memory runs out. The context is sized for
 * the index as it is now; used after the index has grown, it grows itself
 * on its next search, up to min(m, vectors) again (make a new context after
 * large insertions to keep searches allocation-free). After
 * korvane_index_compact it is stale: safe, but larger than needed (see
 * there).
 */
KORVANE_API korvane_context* korvane_context_create(const korvane_index* handle, size_t m) KORVANE_NOEXCEPT;

/* Releases a context. NULL is ignored. */
KORVANE_API void korvane_context_destroy(korvane_context* ctx) KORVANE_NOEXCEPT;

/*
 * Finds the vectors nearest to `query` (korvane_index_dim(handle) floats)
 * by the index's metric: the largest inner products or cosines, or the
 * smallest squared Euclidean distances. Writes up to min(k, 256, m) results
 * to out_ids[0 ..] and out_scores[0 ..] best first (descending score;
 * ascending distance for KORVANE_METRIC_L2) and returns their number;
 * nothing past that is written. Removed vectors are never returned. The
 * scores are the inner products (cosines, distances) as the rerank store
 * gives them (exact for FP32, 8-bit approximations for SQ8, payload
 * estimates for NONE). A NaN score (a
 * vector or query with an infinite or NaN component) ranks below every
 * number: such entries come only after all others. Returns 0 for k = 0, an
 * empty index, NULL arguments, or when a context made for a smaller index
 * cannot grow for lack of memory.
 */
KORVANE_API size_t korvane_search(const korvane_index* handle, korvane_context* ctx,
                                  const float* query, size_t k, uint64_t* out_ids,
                                  float* out_scores) KORVANE_NOEXCEPT;

/*
 * Like korvane_search, but scores exactly the live vectors whose ids are in
 * allowed[0 .. allowed_len - 1] (unknown and removed ids are skipped; an id
 * listed twice is scored twice and may be returned twice), without the
 * graph. Returns up to min(k, 256) results; 0 without scoring anything for
 * k = 0. NULL arguments are refused whatever k is.
 */
KORVANE_API size_t korvane_search_filtered(const korvane_index* handle, korvane_context* ctx,
                                           const float* query, const uint64_t* allowed,
                                           size_t allowed_len, size_t k, uint64_t* out_ids,
                                           float* out_scores) KORVANE_NOEXCEPT;

/*
 * Filtered search that scales
 *
 * A filter names the vectors a search may return. Made once, it serves any
 * number of searches (from several threads at once). Two strategies answer
 * a filtered search:
 *  - KORVANE_FILTER_SCAN scores every allowed vector, as
 *    korvane_search_filtered does: the exact top k among them, at a cost in
 *    proportion to their number. It does not use the breadth m.
 *  - KORVANE_FILTER_GRAPH walks the graph as korvane_search does, through
 *    every vector, but keeps only allowed ones: approximate like
 *    korvane_search, at a cost that grows as the allowed share shrinks (the
 *    walk goes on until it has m allowed vectors). It returns up to
 *    min(k, m) results.
 *  - KORVANE_FILTER_AUTO, the default, picks one of them by a fixed cost
 *    model: the scan while the allowed vectors are few, the walk once they
 *    are many (korvane_filter_choice tells which). The choice depends only
 *    on the index, the filter and m, never on timing; every strategy is
 *    deterministic.
 * Removed vectors are never returned.
 */
#define KORVANE_FILTER_AUTO 0
#define KORVANE_FILTER_SCAN 1
#define KORVANE_FILTER_GRAPH 2

/* The vectors a filtered search may return. Opaque. */
typedef struct korvane_filter korvane_filter;

/* A caller's test of a vector's id: nonzero allows it. `user` is the
 * pointer given to korvane_filter_create_predicate. It may be called from
 * several threads at once (the worker threads of korvane_search_filter_batch
 * among them), must not throw or longjmp, and must not change the index. */
typedef int (*korvane_allow_fn)(uint64_t id, void* user);

/*
 * Makes a filter of the vectors live in the index under ids[0 .. n - 1]:
 * unknown and removed ids are skipped, an id listed twice counts once (ids
 * may be NULL when n is 0). The filter holds one bit per vector the index
 * has held (125 KiB per million) and names the vectors as they are now: a
 * vector added later is not in it, even under a listed id (make the filter
 * again to include it), and one removed later is skipped. It serves only
 * this handle, and only until the handle's next korvane_index_compact that
 * drops something: compaction renumbers the vectors the filter names, so
 * the searches and korvane_filter_choice refuse it afterwards
 * (KORVANE_ERROR_INVALID_ARGUMENT) instead of answering for other vectors;
 * make it again then. Returns NULL for a NULL handle, NULL ids with n > 0,
 * or when memory runs out. Release it with korvane_filter_destroy, before
 * or after the index.
 */
KORVANE_API korvane_filter* korvane_filter_create(const korvane_index* handle, const uint64_t* ids,
                                                  size_t n) KORVANE_NOEXCEPT;

/*
 * Makes a filter that allows the live vectors for which allow(id, user) is
 * nonzero. The function is called during searches, not here: by the walk
 * for each vector it meets, by the scan for every vector of the index, and
 * by KORVANE_FILTER_AUTO for a fixed sample of about 1,000 vectors to
 * estimate the allowed share. It must answer the same for an id throughout
 * one call. As it is asked by id, the filter covers vectors added later and
 * stays usable across korvane_index_compact. Returns NULL for a NULL handle
 * or function, or when memory runs out.
 */
KORVANE_API korvane_filter* korvane_filter_create_predicate(const korvane_index* handle,
                                                            korvane_allow_fn allow,
                                                            void* user) KORVANE_NOEXCEPT;

/* Releases a filter. NULL is ignored. */
KORVANE_API void korvane_filter_destroy(korvane_filter* filter) KORVANE_NOEXCEPT;

/* The strategy KORVANE_FILTER_AUTO takes for `filter` at breadth m:
 * KORVANE_FILTER_SCAN or KORVANE_FILTER_GRAPH; -1 for NULL arguments, a
 * filter made for another handle, or a set filter made before a compaction
 * (KORVANE_ERROR_INVALID_ARGUMENT). */
KORVANE_API int korvane_filter_choice(const korvane_index* handle, const korvane_filter* filter,
                                      size_t m) KORVANE_NOEXCEPT;

/*
 * Finds the vectors `filter` allows nearest to `query` by the index's
 * metric, by `strategy` (KORVANE_FILTER_AUTO, _SCAN or _GRAPH) with the
 * context's breadth m. Writes up to min(k, 256) results (min(k, 256, m) for
 * the walk) best first, scored and ordered as korvane_search does, and
 * returns their number. Returns 0 for k = 0, an empty index, NULL
 * arguments, an unknown strategy, a filter made for another handle, a set
 * filter made before a compaction (KORVANE_ERROR_INVALID_ARGUMENT: make it
 * again), or when a context made for a smaller index cannot grow for lack
 * of memory.
 */
KORVANE_API size_t korvane_search_filter(const korvane_index* handle, korvane_context* ctx,
                                         const float* query, const korvane_filter* filter,
                                         int strategy, size_t k, uint64_t* out_ids,
                                         float* out_scores) KORVANE_NOEXCEPT;

/*
 * Answers n queries as korvane_search_filter does, on `threads` worker
 * threads with breadth m, filling out_ids, out_scores and out_counts as
 * korvane_search_batch does (k is not capped). KORVANE_FILTER_AUTO is
 * resolved once for the whole batch. The rows do not depend on the number
 * of threads. Returns 0, or -1 for the failures of korvane_search_batch, an
 * unknown strategy, a filter made for another handle or a set filter made
 * before a compaction; after -1 nothing has been written.
 */
KORVANE_API int32_t korvane_search_filter_batch(const korvane_index* handle, const float* queries,
                                                size_t n, const korvane_filter* filter,
                                                int strategy, size_t k, size_t m, size_t threads,
                                                uint64_t* out_ids, float* out_scores,
                                                size_t* out_counts) KORVANE_NOEXCEPT;

/*
 * Answers n queries (queries[dim * q ..], dim = korvane_index_dim(handle))
 * with breadth m on `threads`
 * worker threads (0 counts as 1; never more than n, and at most a few per
 * hardware thread). Row q of out_ids and out_scores starts at k * q; its
 * first out_counts[q] entries are written, the rest keep what the caller put
 * there. Each row equals what korvane_search returns with a context of
 * breadth m, except that k is not capped at 256. m = 0 gives 0 results per
 * query; the workers' contexts hold min(m, vectors) candidates, as
 * korvane_context_create's do. Returns 0, or -1 when n * k is 2^60 or more, memory runs out, a
 * thread fails to start, or an argument is NULL. After -1 nothing has been
 * written: out_ids, out_scores and out_counts keep what the caller put
 * there.
 */
KORVANE_API int32_t korvane_search_batch(const korvane_index* handle, const float* queries,
                                         size_t n, size_t k, size_t m, size_t threads,
                                         uint64_t* out_ids, float* out_scores,
                                         size_t* out_counts) KORVANE_NOEXCEPT;

/*
 * Writes the index to the file `path`. The image is written to a new file
 * in the directory of `path`, flushed to stable storage and renamed over
 * `path`, so a failed save leaves any previous file at `path` intact and no
 * temporary file behind. Where the file system supports unnamed files
 * (O_TMPFILE) the new file gets a name only just before the rename. A
 * process killed during a save can leave one file in that directory, named
 * ".korvane-<16 hex digits>-<pid>-<n>.tmp" (pid: the killed process; only
 * if it was killed between naming and renaming where unnamed files exist);
 * the next save into the same directory from the same machine removes it
 * once process <pid> has ended (a pid that a live process has taken over
 * keeps it until that process ends too). A symbolic
 * link at `path` is followed: the file it points to is replaced. A file
 * being replaced keeps its permission bits; a new one gets 0666 less the
 * umask. The file ends with a checksum of everything before it, which
 * korvane_index_load verifies. Returns 0, or -1 on any failure (the handle
 * stays usable), among them a `path` that exists and is not a regular file
 * (a directory, device, FIFO or socket is never replaced).
 */
KORVANE_API int32_t korvane_index_save(const korvane_index* handle, const char* path) KORVANE_NOEXCEPT;

/*
 * Reads an index written by korvane_index_save. Returns a new handle, or
 * NULL when the file cannot be read, is not a regular file (a FIFO or
 * device is refused without reading from it), is not an index file, was
 * made with other build constants, is damaged in any way, or memory runs
 * out. The checksum at the end of the file covers every byte before it.
 * A file of an older version of the library, which ends right after the
 * index without a checksum, still loads, unverified (`korvane info` says
 * so); any other bytes after the index (a checksum cut short, its magic or
 * length damaged) make the file damaged. A damaged file never causes a
 * crash or an out-of-bounds access, and no read goes past the size the
 * file had when it was opened.
 */
KORVANE_API korvane_index* korvane_index_load(const char* path) KORVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_H */
