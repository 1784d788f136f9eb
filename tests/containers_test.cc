// The open-addressing map and the bit set, against simple models; and the
// debug checks of the containers' documented preconditions.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "codes/sq8.h"
#include "graph/graph.h"
#include "util/bit_set.h"
#include "util/hash_map.h"
#include "util/heap.h"
// Counts every allocation, so a test can assert that a call allocates
// nothing.
#include "support/failing_allocator.h"

namespace korvane {
namespace {

TEST(HashMap, RandomOperationsAgreeWithAModel) {
  std::mt19937_64 gen(1);
  HashMap<std::uint64_t> map;
  std::map<std::uint64_t, std::uint64_t> model;
  // Small key range so that inserts, overwrites and erases collide often;
  // keys include 0 and the largest u64.
  auto key = [&] {
    const std::uint64_t k = gen() % 600;
    return k == 599 ? ~0ULL : k;
  };
  // Insertion as the index does it: room first, then an insertion that
  // cannot fail.
  auto insert = [&](std::uint64_t k, std::uint64_t v) {
    if (!map.reserve(map.size() + 1)) return false;
    map.insertReserved(k, v);
    return true;
  };
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t k = key();
    switch (gen() % 3) {
      case 0:
        ASSERT_TRUE(insert(k, step));
        model[k] = step;
        break;
      case 1:
        ASSERT_EQ(map.erase(k), model.erase(k) == 1);
        break;
      default: {
        const std::uint64_t* v = map.find(k);
        const auto it = model.find(k);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v != nullptr) {
          ASSERT_EQ(*v, it->second);
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (std::uint64_t k = 0; k < 600; ++k) EXPECT_EQ(map.contains(k), model.count(k) == 1);
}

TEST(HashMap, ReservedInsertionsDoNotGrow) {
  HashMap<std::uint32_t> map;
  ASSERT_TRUE(map.reserve(1000));
  // Room for 1000 means 1000 insertions and a second reserve of the same
  // size allocate nothing: a reserve that sized for fewer would have to
  // grow here.
  const long before = failing_allocator::allocations.load();
  for (std::uint32_t i = 0; i < 1000; ++i) map.insertReserved(i * 0x9E3779B97F4A7C15ULL, i);
  ASSERT_TRUE(map.reserve(1000));
  EXPECT_EQ(failing_allocator::allocations.load(), before);
  EXPECT_EQ(map.size(), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(*map.find(i * 0x9E3779B97F4A7C15ULL), i);
  EXPECT_EQ(map.find(12345), nullptr);
}

TEST(BitSet, GrowthKeepsBitsAndClearsNewOnes) {
  BitSet bits;
  EXPECT_FALSE(bits.test(0));
  ASSERT_TRUE(bits.resize(70));
  bits.set(3);
  bits.set(69);
  ASSERT_TRUE(bits.resize(65));
  ASSERT_TRUE(bits.resize(200));
  EXPECT_TRUE(bits.test(3));
  EXPECT_FALSE(bits.test(69)) << "a bit cut off by shrinking comes back clear";
  EXPECT_FALSE(bits.test(500));
  bits.set(199);
  std::set<std::size_t> seen;
  bits.forEachSet([&](std::size_t i) { seen.insert(i); });
  EXPECT_EQ(seen, (std::set<std::size_t>{3, 199}));
  EXPECT_EQ(bits.count(), 2u);
  bits.clearAll();
  EXPECT_EQ(bits.count(), 0u);
}

[[maybe_unused]] bool less(const int& a, const int& b) { return a < b; }

// A broken precondition stops a build with KORVANE_DEBUG (the sanitizer
// builds) at the call that breaks it, naming the check; other builds
// compile the checks out and skip this test.
TEST(Preconditions, AreCheckedWhereTheyAreBroken) {
#if defined(KORVANE_DEBUG) && KORVANE_DEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> breaks;
  };
  const Case cases[] = {
      {"heap push beyond its storage",
       [] {
         std::array<int, 2> storage{};
         BinaryHeap<int, less> heap{storage};
         heap.push(1);
         heap.push(2);
         heap.push(3);
       }},
      {"bit set beyond its size",
       [] {
         BitSet bits;
         (void)bits.resize(10);
         bits.set(10);
       }},
      {"map insertion without reserved room",
       [] {
         HashMap<int> map;
         map.insertReserved(1, 1);
       }},
      {"lookup of an id a sparse layer does not hold",
       [] {
         Layer layer;
         (void)layer.addNode(GraphNode::fresh(7, BitVector{}));
         (void)layer.slotOf(8);
       }},
      {"lookup of an id past a dense layer",
       [] {
         Layer layer;
         layer.dense = true;
         (void)layer.addNode(GraphNode::fresh(0, BitVector{}));
         (void)layer.linksOf(1);
       }},
      {"sq8 score of a record not stored",
       [] {
         Sq8Store store;
         std::vector<float> q(c_dim, 1.0f);
         (void)store.score(0, q.data());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.breaks(), "KORVANE_ASSERT");
  }
#else
  GTEST_SKIP() << "preconditions are checked in builds with KORVANE_DEBUG only";
#endif
}

}  // namespace
}  // namespace korvane
