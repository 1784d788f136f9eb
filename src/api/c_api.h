// c_api: the exported C functions. Each forwards to the index inside one
// helper that catches everything, so no exception ever crosses the C
// boundary; errors become the frozen result codes through errCode and a
// frozen reason (korvane_last_error_code) with its details.
#pragma once

#include <mutex>

#include "index/index.h"
#include "korvane.h"

// The opaque handle holds exactly one index.
// `writer` serialises the calls that change the index (adds, removals, the
// centre, compaction): they may come from several threads, while readers
// go on without it.
struct korvane_index {
  korvane::Index index;
  mutable std::mutex writer;
};

struct korvane_context {
  korvane::SearchContext ctx;
};

struct korvane_filter {
  korvane::AllowFilter filter;
};
