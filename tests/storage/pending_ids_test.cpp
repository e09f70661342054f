#include "server/storage/pending_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace voxal {
namespace {

std::vector<int32_t> as_vector(const PendingIds& ids) { return {ids.ids().begin(), ids.ids().end()}; }

TEST(PendingIds, KeepsFirstNoteOrderWithoutRepeats) {
  PendingIds ids;
  for (int32_t id : {5, 3, 5, 9, 3}) ASSERT_TRUE(ids.add(id));
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{5, 3, 9}));
  EXPECT_EQ(ids.size(), 3u);
}

TEST(PendingIds, RemovedThenNotedAgainMovesToTheEnd) {
  PendingIds ids{1, 2, 3};
  ids.remove(2);
  ids.remove(42);  // never noted: nothing happens
  EXPECT_FALSE(ids.contains(2));
  ASSERT_TRUE(ids.add(2));
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{1, 3, 2}));
  ids.remove(1);
  ids.remove(2);
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{3}));
  EXPECT_EQ(ids.size(), 1u);
}

TEST(PendingIds, AssignDropsRepeatsAndRetainFilters) {
  const int32_t stored[] = {7, 8, 7, 9, 8};
  PendingIds ids;
  ASSERT_TRUE(ids.assign(stored, 5));
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{7, 8, 9}));
  ids.retain([](int32_t id) { return id != 8; });
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{7, 9}));
  EXPECT_FALSE(ids.contains(8));
  ASSERT_TRUE(ids.add(8));
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{7, 9, 8}));
}

// A table of note sequences and the list each must give: repeats dropped,
// first-note order kept, and every int32 usable as an id (0 and the extremes
// are not reserved as free-slot markers).
TEST(PendingIds, NotesInOrderWithoutRepeatsForAnyId) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    std::vector<int32_t> notes;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"zero", {0, 0}, {0}},
      {"extremes", {kMax, kMin, 0, -1, kMax, kMin, -1}, {kMax, kMin, 0, -1}},
      {"descending", {30, 20, 10, 20, 30}, {30, 20, 10}},
      // Ids 16 apart share the low bits a masking hash would use.
      {"same low bits", {0, 16, 32, 48, 64, 0, 64}, {0, 16, 32, 48, 64}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PendingIds ids;
    for (int32_t id : test.notes) ASSERT_TRUE(ids.add(id));
    EXPECT_EQ(as_vector(ids), test.expected);
    EXPECT_EQ(ids.size(), test.expected.size());
    EXPECT_EQ(ids.empty(), test.expected.empty());
    for (int32_t id : test.expected) EXPECT_TRUE(ids.contains(id)) << id;
    EXPECT_FALSE(ids.contains(12345));
  }
}

// Growth rehashes the table many times over; every id must still be found,
// once, in its place, and clear() must leave a set that works from scratch.
TEST(PendingIds, GrowsAcrossResizesAndClears) {
  PendingIds ids;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<int32_t> expected;
    for (int32_t index = 0; index < 100000; ++index) {
      const int32_t id = (index % 2 == 0) ? index * 7 : -index * 3;
      ASSERT_TRUE(ids.add(id));
      ASSERT_TRUE(ids.add(id));
      expected.push_back(id);
    }
    EXPECT_EQ(ids.size(), expected.size());
    EXPECT_EQ(as_vector(ids), expected);
    for (int32_t id : expected) ASSERT_TRUE(ids.contains(id)) << id;
    EXPECT_FALSE(ids.contains(1));
    ids.clear();
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(ids.ids().empty());
    EXPECT_FALSE(ids.contains(0));
    EXPECT_FALSE(ids.contains(7));
  }
  ASSERT_TRUE(ids.add(7));
  EXPECT_EQ(as_vector(ids), (std::vector<int32_t>{7}));
}

// Removing ids from the middle of long probe runs must not hide the ids
// behind them, and endless remove/note cycles must keep the order right.
TEST(PendingIds, RemovalsKeepEveryOtherIdReachable) {
  PendingIds ids;
  std::vector<int32_t> expected;
  for (int32_t id = 0; id < 2000; ++id) {
    ASSERT_TRUE(ids.add(id * 64));
    expected.push_back(id * 64);
  }
  for (int32_t id = 0; id < 2000; id += 3) ids.remove(id * 64);
  std::erase_if(expected, [](int32_t id) { return (id / 64) % 3 == 0; });
  for (int32_t id = 0; id < 2000; ++id) ASSERT_EQ(ids.contains(id * 64), id % 3 != 0) << id;
  EXPECT_EQ(ids.size(), expected.size());
  for (int cycle = 0; cycle < 10000; ++cycle) {
    ids.remove(64);
    ASSERT_TRUE(ids.add(64));
  }
  std::erase(expected, 64);
  expected.push_back(64);
  EXPECT_EQ(as_vector(ids), expected);
}

// The lazy removals must give exactly what a plain ordered list without
// repeats gives, whatever the mix of notes and removals.
TEST(PendingIds, MatchesAPlainListUnderRandomNotesAndRemovals) {
  std::mt19937 random(12345);
  PendingIds ids;
  std::vector<int32_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const int32_t id = static_cast<int32_t>(random() % 64) - 32;
    switch (random() % 5) {
      case 0:
      case 1:
        ASSERT_TRUE(ids.add(id));
        if (std::find(reference.begin(), reference.end(), id) == reference.end()) reference.push_back(id);
        break;
      case 2:
        ids.remove(id);
        reference.erase(std::remove(reference.begin(), reference.end(), id), reference.end());
        break;
      case 3:
        if (random() % 200 == 0) {
          ids.clear();
          reference.clear();
        }
        for (int32_t probe = -32; probe < 32; ++probe) {
          const bool noted = std::find(reference.begin(), reference.end(), probe) != reference.end();
          ASSERT_EQ(ids.contains(probe), noted) << "step " << step << " id " << probe;
        }
        break;
      default:
        ASSERT_EQ(as_vector(ids), reference) << "step " << step;
        ASSERT_EQ(ids.size(), reference.size());
    }
  }
  EXPECT_EQ(as_vector(ids), reference);
}

}  // namespace
}  // namespace voxal
