// Filtered search through a filter: the exact scan of the allowed vectors,
// the graph walk restricted to them, and the choice between the two.
#include <algorithm>
#include <cmath>

#include "index/index.h"

namespace korvane {

namespace {

// Vectors a predicate is asked about to estimate how many it allows.
constexpr std::size_t c_share_sample = 1024;

// The cost model behind chooseStrategy, in units of one vector scored by
// the scan. The scan of A allowed vectors costs A. A walk of breadth m that
// keeps a share s = A / L of the L live nodes it meets expands about m / s
// nodes, so it costs c_walk_cost * m * L / A. The two are equal at
//   A* = sqrt(c_walk_cost * m * L),
// and the scan is chosen at or below it. c_walk_cost was fitted to one
// thread's CPU time on 60,000 vectors at m = 32 (bench/filter_bench.py,
// docs/benchmarks.md): per query the scan took 0.37 ms + 0.875 us per
// allowed vector, the walk 0.73 ms + 0.043 ms * L / A, which cross at
// A = 1,935 (3.2 % allowed); c_walk_cost = 1,935^2 / (32 * 60,000). That
// is the sq8 store (the default); the other stores use the same rule, which
// misplaces their crossover by the square root of how much more or less
// their scan costs per vector.
constexpr double c_walk_cost = 1.95;

// The state a filtered walk asks about each node it meets.
struct WalkFilter {
  const Index* index;
  const AllowFilter* filter;
};

bool walkAllows(const void* state, std::uint64_t node) noexcept {
  const auto* w = static_cast<const WalkFilter*>(state);
  return w->index->allows(*w->filter, node);
}

}  // namespace

FilterStrategy Index::chooseStrategy(const AllowFilter& filter, std::size_t m) const noexcept {
  std::size_t allowed = filter.memberCount();
  const std::size_t live = liveCount();
  if (filter.isPredicate()) {
    // Every step-th vector, deleted ones passed over: a fixed sample for a
    // given index, so the estimate depends on the predicate's answers only.
    const std::size_t n = committed();
    const std::size_t step = std::max<std::size_t>(1, n / c_share_sample);
    std::size_t asked = 0, accepted = 0;
    for (std::size_t i = 0; i < n; i += step) {
      if (isDeleted(i)) continue;
      ++asked;
      accepted += filter.allowsUser(payloads_.id(i)) ? 1 : 0;
    }
    allowed = asked == 0 ? 0 : live / asked * accepted + live % asked * accepted / asked;
  }
  const double crossover =
      std::sqrt(c_walk_cost * static_cast<double>(m) * static_cast<double>(live));
  return static_cast<double>(allowed) <= crossover ? FilterStrategy::scan : FilterStrategy::graph;
}

std::size_t Index::searchAllowed(SearchContext& ctx, const float* query, const AllowFilter& filter,
                                 FilterStrategy strategy,
                                 std::span<SearchResult> out) const noexcept {
  // Nothing committed: nothing to find, and the centre may still change.
  if (out.empty() || committed() == 0 || liveCount() == 0 || !serves(filter)) return 0;
  if (strategy == FilterStrategy::automatic) strategy = chooseStrategy(filter, ctx.m_);
  rotateQuery(ctx, query);
  return searchAllowedRotated(ctx, filter, strategy, out);
}

std::size_t Index::searchAllowedRotated(SearchContext& ctx, const AllowFilter& filter,
                                        FilterStrategy strategy,
                                        std::span<SearchResult> out) const noexcept {
  if (out.empty() || liveCount() == 0 || !serves(filter)) return 0;
  // A set filter without members allows nothing: no need to walk the whole
  // graph to find that out.
  if (!filter.isPredicate() && filter.memberCount() == 0) return 0;
  if (strategy != FilterStrategy::graph) return scanAllowed(ctx, filter, out);

  // One view for the whole walk, as in searchRotated.
  const GraphView view = routing_.view();
  if (!prepareContext(ctx, view.node_count)) return 0;
  routeCode(ctx.rotated_query_.data(), ctx.query_code_.data());
  const LutConstants c = buildQueryTable(ctx);
  const WalkFilter state{this, &filter};
  const std::span<const Candidate> candidates =
      routing_.routeFiltered(CodeRef{ctx.query_code_.data(), codeWords()}, ctx.m_,
                             NodeFilter{walkAllows, &state}, ctx.scratch_, view);
  return rankCandidates(ctx, candidates, c, out);
}

// Scores every allowed vector in ascending internal id, so a predicate and a
// set filter that allow the same vectors give the same results.
std::size_t Index::scanAllowed(SearchContext& ctx, const AllowFilter& filter,
                               std::span<SearchResult> out) const noexcept {
  const bool rerank = hasRerankStore();
  LutConstants c{0.0f, 0.0f};
  if (!rerank) c = buildQueryTable(ctx);
  const float* q = ctx.rotated_query_.data();
  TopK top(out);
  auto offer = [&](std::size_t internal) noexcept {
    if (!allows(filter, internal)) return;
    const float score = rerank ? rerankScore(internal, q)
                               : scoreRecord(payloads_.record(internal), dims_.width,
                                             ctx.score_lut_.data(), c.a, c.b);
    top.offer({payloads_.id(internal), rankKey(score, internal, ctx.query_term_)});
  };
  if (filter.isPredicate()) {
    const std::size_t n = committed();
    for (std::size_t i = 0; i < n; ++i) offer(i);
  } else {
    filter.members().forEachSet(offer);
  }
  return report(out, top.sortDescending());
}

}  // namespace korvane
