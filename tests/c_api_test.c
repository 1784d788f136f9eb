/* The public header compiled as C89 and used through the shared library. */
#include <korvane.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* Counts failed checks; main's exit status and summary come from it. */
static int failures = 0;

/* A failed check prints its file, line and condition text and then continues, so a single run
   reports every failure. The do-while wrapper makes the macro a single statement. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                 \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  korvane_index* index;
  korvane_context* ctx;
  korvane_stats stats;
  float* v;
  uint64_t ids[4];
  float scores[4];
  size_t j;

  CHECK(korvane_dim() == 3072);
  CHECK(korvane_routing_bits() == 3072);
  CHECK(korvane_version()[0] >= '0' && korvane_version()[0] <= '9');
  /* Before any failing call, the last error is empty and its code is NONE. */
  CHECK(korvane_last_error()[0] == '\0');
  CHECK(korvane_last_error_code() == KORVANE_ERROR_NONE);
  /* A store value of 9 is refused. Afterwards the error text is non-empty and the code is
     INVALID_ARGUMENT. */
  CHECK(korvane_index_create_with_store(0, 0, 9) == NULL);
  CHECK(korvane_last_error()[0] != '\0');
  CHECK(korvane_last_error_code() == KORVANE_ERROR_INVALID_ARGUMENT);
  /* Loading a missing path reports an IO error that carries errno ENOENT and an offset of -1. */
  CHECK(korvane_index_load("/nonexistent/index.korvane") == NULL);
  CHECK(korvane_last_error_code() == KORVANE_ERROR_IO);
  CHECK(korvane_last_error_errno() == ENOENT);
  CHECK(korvane_last_error_offset() == -1);
  /* Both destroy functions accept NULL. */
  korvane_index_destroy(NULL);
  korvane_context_destroy(NULL);
  {
    korvane_options options;
    korvane_index* structured;
    korvane_options_init(&options);
    /* options_init records the struct's own size in options.size. */
    CHECK(options.size == sizeof options);
    options.seed = 3;
    structured = korvane_index_create_with_options(&options);
    CHECK(structured != NULL);
    /* Options left at their defaults after init give a structured rotation. */
    CHECK(korvane_index_rotation(structured) == KORVANE_ROTATION_STRUCTURED);
    korvane_index_destroy(structured);
    options.rotation = 7;
    /* A rotation value of 7 is refused; the centre field still holds its LEARN default. */
    CHECK(korvane_index_create_with_options(&options) == NULL);
    CHECK(options.centre == KORVANE_CENTRE_LEARN);
    options.rotation = KORVANE_ROTATION_STRUCTURED;
    options.centre = KORVANE_CENTRE_GIVEN;
    options.centre_vector = NULL;
    /* A GIVEN centre with a null centre vector is refused as an invalid argument. */
    CHECK(korvane_index_create_with_options(&options) == NULL);
    CHECK(korvane_last_error_code() == KORVANE_ERROR_INVALID_ARGUMENT);
  }

  index = korvane_index_create(0, 0);
  CHECK(index != NULL);
  if (index == NULL) return 1;
  CHECK(korvane_index_len(index) == 0);
  CHECK(korvane_index_remove(index, 5) == -1);
  CHECK(korvane_last_error_code() == KORVANE_ERROR_NOT_FOUND);
  /* A context of breadth 0 is refused. */
  CHECK(korvane_context_create(index, 0) == NULL);

  v = (float*)malloc(3072 * sizeof(float));
  /* Components cycle through -3 to 3, so the vector is non-zero. */
  for (j = 0; j < 3072; ++j) v[j] = (float)((j % 7) - 3);
  CHECK(korvane_index_add(index, 5, v) == 0);
  /* A duplicate add returns -2, not -1. It records the offending id, with position -1. */
  CHECK(korvane_index_add(index, 5, v) == -2);
  CHECK(korvane_last_error_code() == KORVANE_ERROR_DUPLICATE_ID);
  CHECK(korvane_last_error_id() == 5 && korvane_last_error_position() == -1);
  CHECK(korvane_index_len(index) == 1);
  CHECK(korvane_index_store(index) == KORVANE_STORE_SQ8);
  CHECK(korvane_index_rotation(index) == KORVANE_ROTATION_DENSE);
  CHECK(korvane_index_contains(index, 5) == 1);
  CHECK(korvane_index_ids(index, ids, 4) == 1 && ids[0] == 5);
  /* Even a one-vector index uses more than 3072 × 3072 four-byte values. */
  CHECK(korvane_index_memory_bytes(index) > 3072u * 3072u * 4u);

  ctx = korvane_context_create(index, 16);
  CHECK(ctx != NULL);
  CHECK(korvane_search(index, ctx, v, 4, ids, scores) == 1);
  CHECK(ids[0] == 5);
  /* ids serves both as the allow-list (its first entry, 5, count 1) and as the output buffer. */
  CHECK(korvane_search_filtered(index, ctx, v, ids, 1, 4, ids, scores) == 1);

  CHECK(korvane_index_remove(index, 5) == 0);
  /* A second removal of the same id fails. */
  CHECK(korvane_index_remove(index, 5) == -1);
  CHECK(korvane_index_len(index) == 0);
  CHECK(korvane_search(index, ctx, v, 4, ids, scores) == 0);

  stats.size = sizeof stats;
  CHECK(korvane_index_stats(index, &stats) == 0);
  /* After removal, the record still counts until compaction, and its bytes show up as removed. */
  CHECK(stats.live_count == 0 && stats.record_count == 1 && stats.removed_count == 1);
  CHECK(stats.removed_bytes > 3072u);
  /* A null index makes compact return -1. */
  CHECK(korvane_index_compact(NULL, 1) == -1);
  CHECK(korvane_index_compact(index, 2) == 0);
  CHECK(korvane_index_stats(index, &stats) == 0);
  CHECK(stats.record_count == 0 && stats.removed_count == 0 && stats.removed_bytes == 0);
  CHECK(korvane_index_add(index, 5, v) == 0);
  /* After compaction, id 5 can be added again and found with the same context. */
  CHECK(korvane_search(index, ctx, v, 4, ids, scores) == 1 && ids[0] == 5);

  korvane_context_destroy(ctx);
  korvane_index_destroy(index);
  free(v);
  /* The whole program counts as a single test, so it prints either 1 passed and 0 failed, or 0
     passed and 1 failed. */
  printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
