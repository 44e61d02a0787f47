// The chunked list a stream's launches stand in: records keep their order across chunk
// boundaries whatever is appended, taken, kept or put back, and the room of the chunks a
// collection empties is used again rather than asked of the system anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "collector/chunk_list.h"

namespace {

struct Item {
  uint64_t value;
  char padding[72];  // a launch's size, so that the chunks hold as many
};

using List = vorkel::collect::ChunkList<Item>;
constexpr size_t kPer = List::kPerChunk;

// Appends `values`; returns the addresses the items took.
std::set<const Item*> Append(List& list, const std::vector<uint64_t>& values) {
  std::set<const Item*> at;
  for (const uint64_t v : values) {
    list.MakeRoom();
    at.insert(&list.Push(Item{v, {}}));
  }
  return at;
}

std::vector<uint64_t> Values(List& list) {
  std::vector<uint64_t> values;
  list.ForEach([&](const Item& item) { values.push_back(item.value); });
  return values;
}

std::vector<uint64_t> Count(size_t n, uint64_t from = 0) {
  std::vector<uint64_t> values;
  for (size_t i = 0; i < n; ++i) {
    values.push_back(from + i);
  }
  return values;
}

class ChunkListTest : public testing::TestWithParam<size_t> {};

TEST_P(ChunkListTest, TakenWholeInOrderAndItsRoomUsedAgain) {
  const size_t n = GetParam();
  List list(2);
  const std::set<const Item*> first = Append(list, Count(n));
  ASSERT_EQ(list.size(), n);
  ASSERT_EQ(Values(list), Count(n));

  List::Chain chunks = list.TakeAll();
  EXPECT_TRUE(list.empty());
  std::vector<Item> taken;
  List::Chain room = chunks.DrainInto(&taken, 2);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(room.chunks(), std::min<size_t>(2, (n + kPer - 1) / kPer));
  std::vector<uint64_t> values;
  for (const Item& item : taken) {
    values.push_back(item.value);
  }
  EXPECT_EQ(values, Count(n));

  EXPECT_TRUE(list.Restore(std::move(room)).empty()) << "it keeps two chunks";
  // The launches after the collection stand where the first chunks stood.
  const size_t again = std::min(n, 2 * kPer);
  const std::set<const Item*> second = Append(list, Count(again, 7));
  for (const Item* at : second) {
    EXPECT_EQ(first.count(at), 1u) << "a chunk asked of the system anew";
  }
  EXPECT_EQ(Values(list), Count(again, 7));
}

TEST_P(ChunkListTest, PartitionKeepsBothSidesInOrder) {
  const size_t n = GetParam();
  List list(1);
  Append(list, Count(n));
  std::vector<uint64_t> taken;
  List::Chain released = list.Partition([](const Item& item) { return item.value % 3 == 0; },
                                        [&](const Item& item) { taken.push_back(item.value); });
  std::vector<uint64_t> kept;
  std::vector<uint64_t> others;
  for (const uint64_t v : Count(n)) {
    (v % 3 == 0 ? kept : others).push_back(v);
  }
  EXPECT_EQ(Values(list), kept);
  EXPECT_EQ(list.size(), kept.size());
  EXPECT_EQ(taken, others);
  // Appending after it goes on at the end, across the chunks it emptied.
  Append(list, Count(kPer + 1, n));
  std::vector<uint64_t> expected = kept;
  for (const uint64_t v : Count(kPer + 1, n)) {
    expected.push_back(v);
  }
  EXPECT_EQ(Values(list), expected);
}

TEST_P(ChunkListTest, AnInsertedRecordTakesItsPlace) {
  const size_t n = GetParam();
  List list(1);
  std::vector<uint64_t> evens;
  for (const uint64_t v : Count(n)) {
    evens.push_back(2 * v);
  }
  Append(list, evens);
  const auto before = [](const Item& a, const Item& b) { return a.value < b.value; };
  for (const uint64_t v : {uint64_t{1}, uint64_t{2 * n + 1}, uint64_t{n | 1}}) {
    list.MakeRoom();
    list.Insert(Item{v, {}}, before);
    evens.insert(std::upper_bound(evens.begin(), evens.end(), v), v);
  }
  EXPECT_EQ(Values(list), evens);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkListTest,
                         testing::Values(size_t{0}, size_t{1}, kPer - 1, kPer, kPer + 1,
                                         3 * kPer + 5),
                         [](const testing::TestParamInfo<size_t>& row) {
                           return "Records" + std::to_string(row.param);
                         });

}  // namespace
