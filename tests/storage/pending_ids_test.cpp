#include "server/storage/pending_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The lazy removals must give exactly what a plain ordered list without
// repeats gives, whatever the mix of notes and removals.
TEST(PendingIds, MatchesAPlainListUnderRandomNotesAndRemovals) {
  std::mt19937 random(12345);
  PendingIds ids;
  std::vector<int32_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const int32_t id = static_cast<int32_t>(random() % 64);
    switch (random() % 4) {
      case 0:
      case 1:
        ASSERT_TRUE(ids.add(id));
        if (std::find(reference.begin(), reference.end(), id) == reference.end()) reference.push_back(id);
        break;
      case 2:
        ids.remove(id);
        reference.erase(std::remove(reference.begin(), reference.end(), id), reference.end());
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
