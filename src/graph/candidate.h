// candidate: a graph node met by a traversal, and the two orders the
// traversal keeps its queues in. Both compare the distance alone, never the
// id (see util/heap.h for how ties leave a heap).
#pragma once

#include <cstdint>

namespace korvane {

// One graph node met by a traversal: its internal id and its Hamming
// distance to the query code.
struct Candidate {
  std::uint64_t id;
  std::uint32_t dist;
};

// Nearest at the root: the queue of nodes still to expand.
inline bool closer(const Candidate& a, const Candidate& b) noexcept { return a.dist < b.dist; }
// Farthest at the root: the set of best nodes found so far.
inline bool farther(const Candidate& a, const Candidate& b) noexcept { return a.dist > b.dist; }

}  // namespace korvane
