// The exported functions: result codes, failure reasons and the rules that
// live at the C boundary (the 256 cap, m = 0, k = 0). NULL arguments are
// in bad_input_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/c_api.h"
#include "support/index_parts.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

class CApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // All tests of this fixture share this one index and the 400 vectors added under ids 100 to
    // 499, so any test that removes or adds must put the index back to those 400 ids.
    handle = testsupport::createdIndex(0);
    ASSERT_NE(handle, nullptr);
    data = new std::vector<float>(testdata::clustered(400, 9, 0, 10));
    for (std::size_t i = 0; i < 400; ++i) {
      // Row i of the clustered data goes in under id 100 + i, so id 499 holds row 399 and id 150
      // holds row 50.
      ASSERT_EQ(korvane_index_add(handle, 100 + i, data->data() + i * testdata::c_dim), 0);
    }
  }
  static void TearDownTestSuite() {
    korvane_index_destroy(handle);
    delete data;
  }
  static inline korvane_index* handle = nullptr;
  static inline std::vector<float>* data = nullptr;
};

TEST_F(CApiTest, CodesAndCounts) {
  EXPECT_EQ(korvane_dim(), 3072u);
  EXPECT_EQ(korvane_routing_bits(), 3072u);
  EXPECT_EQ(korvane_index_len(handle), 400u);
  // Id 100 is live, so adding it again returns -2 and must not change the count.
  EXPECT_EQ(korvane_index_add(handle, 100, data->data()), -2);
  EXPECT_EQ(korvane_index_len(handle), 400u);
  // Id 7 was never added, so removing it returns -1. Removing id 499 succeeds once; the second try
  // then fails the same way.
  EXPECT_EQ(korvane_index_remove(handle, 7), -1);
  EXPECT_EQ(korvane_index_remove(handle, 499), 0);
  EXPECT_EQ(korvane_index_remove(handle, 499), -1);
  EXPECT_EQ(korvane_index_len(handle), 399u);
  // This puts id 499 back. It returns under the same id but with the vector of row 299, which
  // leaves the shared index at 400 ids for later tests.
  EXPECT_EQ(korvane_index_add(handle, 499, data->data() + 299 * testdata::c_dim), 0);
  EXPECT_EQ(korvane_index_len(handle), 400u);
}

TEST_F(CApiTest, SearchLimits) {
  korvane_context* ctx = korvane_context_create(handle, 300);
  ASSERT_NE(ctx, nullptr);
  std::vector<std::uint64_t> ids(1000, 0xdead);
  std::vector<float> scores(1000, -1.0f);
  // With k = 0 the call returns 0 and writes nothing, so the 0xdead fill stays in ids[0].
  EXPECT_EQ(korvane_search(handle, ctx, data->data(), 0, ids.data(), scores.data()), 0u);
  EXPECT_EQ(ids[0], 0xdeadu) << "k = 0 writes nothing";
  // The k of 1000 is cut to 256. That is below both m = 300 and the 400 vectors, so the cap comes
  // from the interface, not from the context or the index.
  EXPECT_EQ(korvane_search(handle, ctx, data->data(), 1000, ids.data(), scores.data()), 256u);
  EXPECT_EQ(ids[256], 0xdeadu) << "nothing is written past the count";
  // A filtered search with a NULL allow list of length 0 finds nothing and returns 0 rather than
  // failing.
  EXPECT_EQ(korvane_search_filtered(handle, ctx, data->data(), nullptr, 0, 5, ids.data(),
                                    scores.data()),
            0u);
  korvane_context_destroy(ctx);
  korvane_context* small = korvane_context_create(handle, 10);
  // With m = 10 and k = 50, only 10 results come back: the count is bounded by the context's
  // breadth as well as by k.
  EXPECT_EQ(korvane_search(handle, small, data->data(), 50, ids.data(), scores.data()), 10u);
  korvane_context_destroy(small);
  EXPECT_EQ(korvane_context_create(handle, 0), nullptr);
}

// Breadths up to the index size set the reference. UINT32_MAX and SIZE_MAX must neither fail to
// allocate a context nor change a single id or score bit, for both the context search and the
// batch search.
TEST_F(CApiTest, AnyBreadthIsAcceptedAndAsGoodAsTheIndexSize) {
  // A breadth above the number of vectors cannot change a result, and the
  // context holds no more than the index has vectors, whatever m says.
  const std::size_t n = korvane_index_len(handle);
  const float* queries = data->data() + 3 * testdata::c_dim;
  constexpr std::size_t c_queries = 4, c_k = 20;
  auto single = [&](std::size_t m) {
    korvane_context* ctx = korvane_context_create(handle, m);
    EXPECT_NE(ctx, nullptr) << "m " << m << ": " << korvane_last_error();
    std::vector<std::uint64_t> ids(c_queries * c_k);
    std::vector<float> scores(c_queries * c_k);
    // The ctx != nullptr guard stops the loop when creation fails. The EXPECT above has already
    // recorded that failure, and the result vectors stay zero.
    for (std::size_t q = 0; ctx != nullptr && q < c_queries; ++q) {
      EXPECT_EQ(korvane_search(handle, ctx, queries + q * testdata::c_dim, c_k, &ids[q * c_k],
                               &scores[q * c_k]),
                c_k);
    }
    korvane_context_destroy(ctx);
    return std::pair(ids, scores);
  };
  auto batch = [&](std::size_t m) {
    std::vector<std::uint64_t> ids(c_queries * c_k);
    std::vector<float> scores(c_queries * c_k);
    std::vector<std::size_t> counts(c_queries);
    // The batch call takes the breadth m directly and runs on 2 threads, so no context of its own
    // is built here.
    EXPECT_EQ(korvane_search_batch(handle, queries, c_queries, c_k, m, 2, ids.data(),
                                   scores.data(), counts.data()),
              0)
        << "m " << m << ": " << korvane_last_error();
    EXPECT_THAT(counts, testing::Each(c_k));
    return std::pair(ids, scores);
  };
  const auto expected = single(n);
  // The batch search at breadth n must equal the single searches exactly: ids and float scores,
  // compared as whole vectors.
  ASSERT_EQ(batch(n), expected);
  for (std::size_t m : {std::size_t{UINT32_MAX}, SIZE_MAX}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(single(m), expected);
    EXPECT_EQ(batch(m), expected);
  }
}

// Every failure leaves, for its thread, a code that says what kind of
// failure it was, the details that code carries (and no others), and a
// message that says it in words; successes leave all of them alone.
TEST_F(CApiTest, FailuresSayWhy) {
  testsupport::TempDir dir;
  const std::string missing = dir.file("missing.korvane");
  const std::string other_build = dir.file("other_build.korvane");
  const std::string not_index = dir.file("not_index.korvane");
  const std::string damaged = dir.file("damaged.korvane");
  const std::vector<float> v(data->begin(), data->begin() + testdata::c_dim);
  // Id 9001 sits at positions 0 and 2, so the reported position is 2, the second occurrence.
  const std::uint64_t repeated[] = {9001, 9002, 9001};
  // Id 9003 is new, but id 150 is live at position 1. The whole batch must be refused, 9003
  // included, as the count check below confirms.
  const std::uint64_t live[] = {9003, 150};
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  write(other_build, "TQX5 but nothing after it");
  write(not_index, "a text file\n");
  // A header of this build that claims 1000 vectors and ends: the count is
  // refused where the header ends, at byte 45.
  std::string header = "TQX5";
  // The header is built from the 4-byte magic, three 4-byte fields, an 8-byte count of 1000, 16
  // zero bytes, 4 more zero bytes and one final byte. That gives 4 + 12 + 8 + 16 + 4 + 1 = 45
  // bytes, so the count is refused at offset 45.
  for (std::uint32_t c : {3072u, 32u, 3072u}) header.append(reinterpret_cast<char*>(&c), 4);
  const std::uint64_t n = 1000, zero = 0;
  header.append(reinterpret_cast<const char*>(&n), 8);
  header.append(16, '\0');
  header.append(reinterpret_cast<const char*>(&zero), 4);
  header.push_back('\2');
  write(damaged, header);

  // The defaults (errno 0, offset -1, id 0, position -1) mean "no such detail". Every case checks
  // all six accessors, so a failure that sets a detail it should not carry also fails.
  struct Case {
    const char* call;
    std::function<bool()> fails;
    std::string message;  // a regular expression
    int code;
    int sys_errno = 0;
    std::int64_t offset = -1;
    std::uint64_t id = 0;
    std::int64_t position = -1;
  };
  const std::vector<Case> cases = {
      {"load a missing file", [&] { return korvane_index_load(missing.c_str()) == nullptr; },
       "cannot open '" + missing + "': No such file or directory \\(errno 2\\)",
       KORVANE_ERROR_IO, ENOENT},
      {"load a directory", [&] { return korvane_index_load(dir.path().c_str()) == nullptr; },
       "'" + dir.path() + "' is not a regular file", KORVANE_ERROR_IO, EISDIR},
      {"load a file of another build",
       [&] { return korvane_index_load(other_build.c_str()) == nullptr; },
       "'" + other_build + "' was made for another dimension", KORVANE_ERROR_INCOMPATIBLE},
      {"load a file of another kind",
       [&] { return korvane_index_load(not_index.c_str()) == nullptr; },
       "'" + not_index + "' is not a korvane index file \\(wrong magic\\)",
       KORVANE_ERROR_NOT_AN_INDEX},
      {"load a damaged file", [&] { return korvane_index_load(damaged.c_str()) == nullptr; },
       "'" + damaged + "' is damaged: more vectors than the file can hold \\(at byte 45\\)",
       KORVANE_ERROR_CORRUPT, 0, 45},
      {"save into a missing directory",
       [&] { return korvane_index_save(handle, (missing + "/x").c_str()) == -1; },
       "cannot create a file in the directory of '.*/x': No such file or directory \\(errno 2\\)",
       KORVANE_ERROR_IO, ENOENT},
      {"save over a directory",
       [&] { return korvane_index_save(handle, dir.path().c_str()) == -1; },
       "'" + dir.path() + "' exists and is not a regular file", KORVANE_ERROR_IO, EISDIR},
      {"add a live id", [&] { return korvane_index_add(handle, 150, v.data()) == -2; },
       "id 150 is already in the index", KORVANE_ERROR_DUPLICATE_ID, 0, -1, 150},
      {"batch with a repeated id",
       [&] { return korvane_index_add_batch(handle, repeated, data->data(), 3, 1) == -2; },
       "id 9001 occurs twice in the batch \\(again at position 2\\)",
       KORVANE_ERROR_DUPLICATE_ID, 0, -1, 9001, 2},
      {"batch with a live id",
       [&] { return korvane_index_add_batch(handle, live, data->data(), 2, 1) == -2; },
       "id 150 \\(position 1 of the batch\\) is already in the index",
       KORVANE_ERROR_DUPLICATE_ID, 0, -1, 150, 1},
      {"remove an absent id", [&] { return korvane_index_remove(handle, 7) == -1; },
       "id 7 is not in the index", KORVANE_ERROR_NOT_FOUND},
      {"an unknown store", [&] { return korvane_index_create_with_store(0, 0, 3) == nullptr; },
       "unknown rerank store 3.*", KORVANE_ERROR_INVALID_ARGUMENT},
      {"m = 0", [&] { return korvane_context_create(handle, 0) == nullptr; },
       "korvane_context_create: m must be at least 1", KORVANE_ERROR_INVALID_ARGUMENT},
      {"a NULL argument", [&] { return korvane_index_add(nullptr, 1, v.data()) == -1; },
       "korvane_index_add: a required argument is NULL", KORVANE_ERROR_INVALID_ARGUMENT},
      {"too large a batch search",
       [&] {
         std::size_t count = 0;
         // n = 2^40 queries times k = 2^20 results gives 2^60 results. The outputs are NULL, so
         // the size refusal has to come from the message checked below, not from any output
         // buffer.
         return korvane_search_batch(handle, v.data(), std::size_t{1} << 40, std::size_t{1} << 20,
                                     16, 1, nullptr, nullptr, &count) == -1;
       },
       "korvane_search_batch: n \\* k .* is too large", KORVANE_ERROR_INVALID_ARGUMENT},
  };
  // Each case's failure overwrites the previous one's details. The loop therefore checks each code
  // and detail right after its own call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(c.fails());
    EXPECT_THAT(korvane_last_error(), testing::MatchesRegex(c.message));
    EXPECT_EQ(korvane_last_error_code(), c.code);
    EXPECT_EQ(korvane_last_error_errno(), c.sys_errno);
    EXPECT_EQ(korvane_last_error_offset(), c.offset);
    EXPECT_EQ(korvane_last_error_id(), c.id);
    EXPECT_EQ(korvane_last_error_position(), c.position);
  }
  // Of all the cases, only the three duplicate cases could have added vectors. A count still at
  // 400 shows that none of them kept anything.
  EXPECT_EQ(korvane_index_len(handle), 400u) << "the refused insertions left no trace";

  // A success leaves the reason; another thread's failure is its own.
  ASSERT_TRUE(cases.front().fails());
  // The missing-file failure is repeated just above so that the IO code and ENOENT are the last
  // thread-local error. The successful calls below must leave them in place.
  const std::string last = korvane_last_error();
  EXPECT_EQ(korvane_index_remove(handle, 100), 0);
  // The remove and re-add of id 100, with row 0's vector, both succeed without clearing the error.
  // They also restore the shared index.
  ASSERT_EQ(korvane_index_add(handle, 100, data->data()), 0);
  std::string other;
  int other_code = -1;
  std::thread([&] {
    other = korvane_last_error();
    other_code = korvane_last_error_code();
    (void)korvane_index_remove(handle, 5);
  }).join();
  EXPECT_EQ(other, "") << "a thread starts with no message";
  EXPECT_EQ(other_code, KORVANE_ERROR_NONE);
  EXPECT_EQ(korvane_last_error(), last);
  EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_IO);
  EXPECT_EQ(korvane_last_error_errno(), ENOENT);
}

// The codes are part of the interface: programs and other languages hold
// their numbers.
TEST(CApi, ErrorCodesAreFrozen) {
  // Each code is compared with a literal number, so renumbering the enum breaks this test rather
  // than silently breaking callers that stored the numbers.
  const std::pair<int, int> frozen[] = {
      {KORVANE_ERROR_NONE, 0},          {KORVANE_ERROR_OUT_OF_MEMORY, 1},
      {KORVANE_ERROR_INVALID_ARGUMENT, 2}, {KORVANE_ERROR_DUPLICATE_ID, 3},
      {KORVANE_ERROR_NOT_FOUND, 4},     {KORVANE_ERROR_IO, 5},
      {KORVANE_ERROR_NOT_AN_INDEX, 6},  {KORVANE_ERROR_CORRUPT, 7},
      {KORVANE_ERROR_INCOMPATIBLE, 8},  {KORVANE_ERROR_THREAD, 9},
      {KORVANE_ERROR_DIMENSION, 10},    {KORVANE_ERROR_INTERNAL, 11},
  };
  for (const auto& [code, value] : frozen) EXPECT_EQ(code, value);
}

TEST_F(CApiTest, VersionStoreMembershipIdsAndMemory) {
  EXPECT_THAT(korvane_version(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  // The fixture's index reports the SQ8 store. A NULL handle returns -1, while
  // korvane_index_contains on NULL simply answers 0.
  EXPECT_EQ(korvane_index_store(handle), KORVANE_STORE_SQ8);
  EXPECT_EQ(korvane_index_store(nullptr), -1);
  EXPECT_EQ(korvane_index_contains(handle, 100), 1);
  EXPECT_EQ(korvane_index_contains(handle, 99), 0);
  EXPECT_EQ(korvane_index_contains(nullptr, 100), 0);

  // Id 101 is removed and id 777 is added with row 1's vector. This checks that a removed id drops
  // out of the listing and that the new id is listed last.
  ASSERT_EQ(korvane_index_remove(handle, 101), 0);
  ASSERT_EQ(korvane_index_add(handle, 777, data->data() + testdata::c_dim), 0);
  EXPECT_EQ(korvane_index_contains(handle, 101), 0);
  // A NULL buffer with capacity 0 works as a size query and returns the 400 live ids.
  EXPECT_EQ(korvane_index_ids(handle, nullptr, 0), 400u);
  std::vector<std::uint64_t> ids(401, 0);
  // With capacity 5, only 5 ids are written: ids[4] is set and ids[5] keeps its zero. The return
  // value is still the full count of 400.
  EXPECT_EQ(korvane_index_ids(handle, ids.data(), 5), 400u);
  EXPECT_NE(ids[4], 0u);
  EXPECT_EQ(ids[5], 0u) << "nothing past the capacity";
  ASSERT_EQ(korvane_index_ids(handle, ids.data(), ids.size()), 400u);
  EXPECT_EQ(ids[399], 777u) << "in the order they were added";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 101), 0);
  std::vector<std::uint64_t> sorted(ids.begin(), ids.begin() + 400);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each once";
  // A NULL buffer with a nonzero capacity is refused with 0 rather than counted.
  EXPECT_EQ(korvane_index_ids(handle, nullptr, 3), 0u);
  ASSERT_EQ(korvane_index_remove(handle, 777), 0);
  // Id 101 comes back with its original row-1 vector, now at the end of the insertion order.
  ASSERT_EQ(korvane_index_add(handle, 101, data->data() + testdata::c_dim), 0);

  // The rotation (36 MiB), then about 5 KB a vector.
  const std::size_t bytes = korvane_index_memory_bytes(handle);
  // 3072 × 3072 × 4 = 37,748,736 bytes (36 MiB). The two bounds then allow between 4,000 and
  // 40,000 bytes for each of the 400 vectors.
  EXPECT_GT(bytes, 3072u * 3072u * 4u + 400u * 4000u);
  EXPECT_LT(bytes, 3072u * 3072u * 4u + 400u * 40000u);
  EXPECT_EQ(korvane_index_memory_bytes(nullptr), 0u);
}

// The options struct grows by fields at its end: a caller's size decides
// which fields are read, later fields it does not know must be zero.
TEST(CApiOptions, SizeDecidesWhichFieldsAreRead) {
  korvane_options defaults;
  korvane_options_init(&defaults);
  EXPECT_EQ(defaults.size, sizeof(korvane_options));
  EXPECT_EQ(defaults.ef_construction, 64u);
  EXPECT_EQ(defaults.seed, 0u);
  EXPECT_EQ(defaults.store, KORVANE_STORE_SQ8);
  EXPECT_EQ(defaults.rotation, KORVANE_ROTATION_STRUCTURED);
  EXPECT_EQ(defaults.centre, KORVANE_CENTRE_LEARN);
  EXPECT_EQ(defaults.centre_vector, nullptr);
  // korvane_options_init must accept NULL and return without touching anything.
  korvane_options_init(nullptr);
  std::vector<float> given(testdata::c_dim, 0.25f), damaged = given;
  damaged[3071] = std::numeric_limits<float>::infinity();

  // A caller's struct, possibly longer than this version's.
  struct Larger {
    korvane_options known;
    std::uint64_t later;
  };
  struct Case {
    const char* name;
    std::function<void(Larger&)> set;
    bool made;
    int rotation;
    int store;
    std::size_t ef;
    // The centre: learnt from the first batch (the default), given, or none.
    korvane::CentreOrigin centre = korvane::CentreOrigin::none;
    bool learns = true;
  };
  // Each offset is the size of a struct that ends just before the named field. For example,
  // c_store_end reads ef_construction and the store but not the rotation.
  const std::size_t c_ef_end = offsetof(korvane_options, seed);
  const std::size_t c_store_end = offsetof(korvane_options, rotation);
  const std::size_t c_rotation_end = offsetof(korvane_options, centre);
  const std::size_t c_centre_end = offsetof(korvane_options, centre_vector);
  using korvane::CentreOrigin;
  const std::vector<Case> cases = {
      {"defaults", [](Larger&) {}, true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 64},
      {"size 0", [](Larger& o) { o.known.size = 0; }, false, 0, 0, 0},
      {"size field only",
       [](Larger& o) {
         o.known.size = sizeof(std::size_t);
         o.known.ef_construction = 100;
         // This size covers only the size field, so the ef of 100 and the bad store 99 are never
         // read and the defaults are used.
         o.known.store = 99;
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 64},
      {"up to ef_construction",
       [&](Larger& o) {
         o.known.size = c_ef_end;
         o.known.ef_construction = 100;
         // The ef of 100 lies inside the size and is used. The invalid rotation 99 lies past it
         // and is ignored.
         o.known.rotation = 99;
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 100},
      {"up to the store",
       [&](Larger& o) {
         o.known.size = c_store_end;
         o.known.store = KORVANE_STORE_FP32;
         o.known.rotation = 99;
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_FP32, 64},
      {"a store value not listed", [](Larger& o) { o.known.store = 3; }, false, 0, 0, 0},
      {"a rotation value not listed", [](Larger& o) { o.known.rotation = 2; }, false, 0, 0, 0},
      {"negative rotation", [](Larger& o) { o.known.rotation = -1; }, false, 0, 0, 0},
      {"longer, zero beyond",
       [](Larger& o) {
         // At the longer size a zero in the unknown field is accepted. Setting it to 1, in the
         // next case, is refused.
         o.known.size = sizeof(Larger);
         o.later = 0;
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 64},
      {"longer, a later setting",
       [](Larger& o) {
         o.known.size = sizeof(Larger);
         o.later = 1;
       },
       false, 0, 0, 0},
      {"no store, structured, breadth 33",
       [](Larger& o) {
         o.known.store = KORVANE_STORE_NONE;
         o.known.ef_construction = 33;
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_NONE, 33},
      {"a caller that knows no centre",
       [&](Larger& o) {
         // The size ends before the centre field, so KORVANE_CENTRE_NONE is ignored. The index
         // keeps the learn default: no centre yet, and learnsCentre true.
         o.known.size = c_rotation_end;
         o.known.rotation = KORVANE_ROTATION_DENSE;
         o.known.centre = KORVANE_CENTRE_NONE;
       },
       true, KORVANE_ROTATION_DENSE, KORVANE_STORE_SQ8, 64},
      {"no centre", [](Larger& o) { o.known.centre = KORVANE_CENTRE_NONE; }, true,
       KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 64, CentreOrigin::none, false},
      {"a given centre",
       [&](Larger& o) {
         o.known.centre = KORVANE_CENTRE_GIVEN;
         o.known.centre_vector = given.data();
       },
       true, KORVANE_ROTATION_STRUCTURED, KORVANE_STORE_SQ8, 64, CentreOrigin::given, false},
      {"a given centre, NULL", [](Larger& o) { o.known.centre = KORVANE_CENTRE_GIVEN; }, false, 0,
       0, 0},
      {"a given centre, not finite",
       [&](Larger& o) {
         o.known.centre = KORVANE_CENTRE_GIVEN;
         o.known.centre_vector = damaged.data();
       },
       false, 0, 0, 0},
      {"a given centre the size leaves out",
       [&](Larger& o) {
         // The size ends before centre_vector, so the GIVEN centre is read without its pointer and
         // refused as if the pointer were NULL.
         o.known.size = c_centre_end;
         o.known.centre = KORVANE_CENTRE_GIVEN;
         o.known.centre_vector = given.data();
       },
       false, 0, 0, 0},
      {"a centre value not listed", [](Larger& o) { o.known.centre = 3; }, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Larger o;
    korvane_options_init(&o.known);
    // The later field is set to 7 in every case. Cases that keep the default size must therefore
    // never read it, and the cases that use sizeof(Larger) set it themselves.
    o.later = 7;
    c.set(o);
    korvane_index* h = korvane_index_create_with_options(&o.known);
    // The last error is streamed so that a wrongly refused case shows its reason.
    ASSERT_EQ(h != nullptr, c.made) << korvane_last_error();
    if (h == nullptr) {
      // Each refused case must produce one of the known invalid-argument messages and the
      // INVALID_ARGUMENT code.
      EXPECT_THAT(korvane_last_error(),
                  testing::MatchesRegex("(unknown (rerank store|rotation|centre) -?[0-9]+ .*|.*options.size "
                                        "is 0.*|.*settings this version does not know|"
                                        ".*KORVANE_CENTRE_GIVEN with a NULL centre_vector|"
                                        ".*the centre has a NaN or infinite component)"));
      EXPECT_EQ(korvane_last_error_code(), KORVANE_ERROR_INVALID_ARGUMENT);
      continue;
    }
    EXPECT_EQ(h->index.centreOrigin(), c.centre);
    EXPECT_EQ(h->index.learnsCentre(), c.learns);
    if (c.centre == CentreOrigin::given) {
      std::vector<float> out(testdata::c_dim);
      EXPECT_EQ(korvane_index_centre(h, out.data()), 1);
      EXPECT_EQ(out, given) << "copied at creation";
    }
    EXPECT_EQ(korvane_index_rotation(h), c.rotation);
    EXPECT_EQ(korvane_index_store(h), c.store);
    // The construction breadth never goes below 32. A requested 33, 64 or 100 is used as is, while
    // anything smaller would become 32.
    EXPECT_EQ(h->index.routing().efConstruction(), std::max<std::size_t>(c.ef, 32));
    korvane_index_destroy(h);
  }
  EXPECT_EQ(korvane_index_create_with_options(nullptr), nullptr);
  EXPECT_EQ(korvane_index_rotation(nullptr), -1);
}

// The structured kind: small, its kind kept by a file, the same answers
// after a load, and the same index for the same seed.
// Filling the options never writes past the caller's struct: an older
// caller's shorter struct gets the defaults of the fields it has and its
// bytes beyond stay as they were; a later caller's longer one gets zero
// beyond this version's fields, which the library takes as its own
// behaviour. The function the macro hides fills this header's struct.
TEST(CApiOptions, FillingTheOptionsStaysInsideTheCallersStruct) {
  // The whole buffer starts as the canary byte 0xab. Any byte the fill changes outside the
  // caller's struct stays visible.
  constexpr unsigned char c_canary = 0xab;
  struct Case {
    std::size_t size;
    bool filled;
  };
  const std::size_t c_centre_end = offsetof(korvane_options, centre_vector);
  // Sizes 0 and 7 are too short to hold the size field, so nothing is written at all. c_centre_end
  // stands for a shorter older struct, and sizeof + 24 for a longer newer one.
  for (const Case c : {Case{0, false}, Case{sizeof(std::size_t) - 1, false},
                       Case{c_centre_end, true}, Case{sizeof(korvane_options), true},
                       Case{sizeof(korvane_options) + 24, true}}) {
    SCOPED_TRACE(c.size);
    std::vector<unsigned char> bytes(sizeof(korvane_options) + 64, c_canary);
    auto* o = reinterpret_cast<korvane_options*>(bytes.data());
    korvane_options_init_sized(o, c.size);
    // Bytes from the caller's size onward must keep the canary. This holds for every case.
    for (std::size_t i = c.size; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], c_canary) << i;
    if (!c.filled) {
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == c_canary; }));
      continue;
    }
    EXPECT_EQ(o->size, c.size);
    EXPECT_EQ(o->ef_construction, 64u);
    EXPECT_EQ(o->rotation, KORVANE_ROTATION_STRUCTURED);
    EXPECT_EQ(o->centre, KORVANE_CENTRE_LEARN);
    // Only for the longer size do the 24 bytes past this version's fields get zeroed, which the
    // creation below then accepts.
    for (std::size_t i = sizeof(korvane_options); i < c.size; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // What it filled makes an index of the defaults (3072 components).
    korvane_index* h = korvane_index_create_with_options(o);
    ASSERT_NE(h, nullptr) << korvane_last_error();
    EXPECT_EQ(korvane_index_dim(h), 3072u);
    EXPECT_EQ(korvane_index_rotation(h), KORVANE_ROTATION_STRUCTURED);
    korvane_index_destroy(h);
  }
  // The exported function, as programs built before the macro call it.
  korvane_options whole;
  std::memset(&whole, 0xff, sizeof whole);
  (korvane_options_init)(&whole);
  EXPECT_EQ(whole.size, sizeof(korvane_options));
  EXPECT_EQ(whole.dimension, 3072u);
  EXPECT_EQ(whole.metric, KORVANE_METRIC_INNER_PRODUCT);
}

TEST(CApiOptions, StructuredIndexesAreSmallAndSurviveAFile) {
  korvane_options o;
  korvane_options_init(&o);
  // Both indexes get identical options with seed 5, so their construction must match call for
  // call.
  o.seed = 5;
  korvane_index* a = korvane_index_create_with_options(&o);
  korvane_index* b = korvane_index_create_with_options(&o);
  ASSERT_TRUE(a && b);
  // With the structured rotation the empty index stays under 64 KiB, against the 36 MiB of the
  // fixture's index.
  EXPECT_LT(korvane_index_memory_bytes(a), 64u * 1024u);
  const auto data = testdata::clustered(200, 12, 0, 5);
  std::vector<std::uint64_t> ids(200);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 10 + i;
  // Index a is filled by a 2-thread batch and b by single adds, and c is a's saved file loaded
  // back. Both b and c must answer exactly as a does.
  ASSERT_EQ(korvane_index_add_batch(a, ids.data(), data.data(), ids.size(), 2), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(korvane_index_add(b, ids[i], data.data() + i * testdata::c_dim), 0);
  }
  testsupport::TempDir dir;
  const std::string path = dir.file("structured.korvane");
  ASSERT_EQ(korvane_index_save(a, path.c_str()), 0);
  korvane_index* c = korvane_index_load(path.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(korvane_index_rotation(c), KORVANE_ROTATION_STRUCTURED);
  EXPECT_EQ(korvane_index_len(c), 200u);
  for (korvane_index* h : {b, c}) {
    korvane_context* ca = korvane_context_create(a, 32);
    korvane_context* ch = korvane_context_create(h, 32);
    for (std::size_t q = 0; q < 10; ++q) {
      std::uint64_t ia[10], ih[10];
      float sa[10], sh[10];
      // The queries are the stored rows 0, 17, …, 153, so the top hit of query q is id 10 + 17q.
      const float* query = data.data() + (q * 17) * testdata::c_dim;
      const std::size_t na = korvane_search(a, ca, query, 10, ia, sa);
      ASSERT_EQ(na, korvane_search(h, ch, query, 10, ih, sh));
      ASSERT_GT(na, 0u);
      EXPECT_EQ(ia[0], 10 + q * 17) << "a stored vector finds itself";
      for (std::size_t i = 0; i < na; ++i) {
        ASSERT_EQ(ia[i], ih[i]);
        ASSERT_EQ(sa[i], sh[i]);
      }
    }
    korvane_context_destroy(ca);
    korvane_context_destroy(ch);
  }
  korvane_index_destroy(a);
  korvane_index_destroy(b);
  korvane_index_destroy(c);
}

TEST(CApi, SameSeedSameCallsSameResults) {
  const auto data = testdata::clustered(100, 10, 0, 4);
  // The two indexes are created with the same arguments. The first of them, 33, shows up as the
  // construction breadth checked below.
  korvane_index* a = korvane_index_create(33, 77);
  korvane_index* b = korvane_index_create(33, 77);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(korvane_index_add(a, i, data.data() + i * testdata::c_dim), 0);
    ASSERT_EQ(korvane_index_add(b, i, data.data() + i * testdata::c_dim), 0);
  }
  EXPECT_EQ(a->index.routing().efConstruction(), 33u);
  korvane_context* ca = korvane_context_create(a, 32);
  korvane_context* cb = korvane_context_create(b, 32);
  for (std::size_t q = 0; q < 10; ++q) {
    std::uint64_t ia[10], ib[10];
    float sa[10], sb[10];
    const float* query = data.data() + q * testdata::c_dim;
    const std::size_t na = korvane_search(a, ca, query, 10, ia, sa);
    ASSERT_EQ(na, korvane_search(b, cb, query, 10, ib, sb));
    // Identical additions on identically created indexes must give identical ids and identical
    // float scores.
    for (std::size_t i = 0; i < na; ++i) {
      ASSERT_EQ(ia[i], ib[i]);
      ASSERT_EQ(sa[i], sb[i]);
    }
  }
  korvane_context_destroy(ca);
  korvane_context_destroy(cb);
  korvane_index_destroy(a);
  korvane_index_destroy(b);
}

}  // namespace
