/*
 * Checks FlatMap, a map kept as key-sorted entries. from_stored sorts stored pairs and keeps the
 * later value of equal keys, and insert, lookup and erase keep key order.
 */
#include "velmora/dat/resources/flat_map.hpp"

#include <gtest/gtest.h>

namespace {

using velmora_dat::FlatMap;
using Map = FlatMap<std::uint16_t, int>;

// Copies the entries in iteration order, so the comparisons check ordering as well as content.
std::vector<Map::value_type> entries(const Map& map) { return {map.begin(), map.end()}; }

TEST(FlatMap, StoredEntriesAreSortedAndTheLaterOfEqualKeysWins) {
  // Key 5 appears three times and keeps the last, 16. Key 1 keeps 14 although 11 came first, and
  // 0xFFFF sorts last.
  const Map map = Map::from_stored({{5, 10}, {1, 11}, {5, 12}, {0xFFFF, 13}, {1, 14}, {3, 15}, {5, 16}});
  EXPECT_EQ(entries(map), (std::vector<Map::value_type>{{1, 14}, {3, 15}, {5, 16}, {0xFFFF, 13}}));
  const Map adjacent = Map::from_stored({{1, 10}, {2, 11}, {2, 12}});
  EXPECT_EQ(entries(adjacent), (std::vector<Map::value_type>{{1, 10}, {2, 12}}));
}

TEST(FlatMap, InsertFindAndEraseKeepKeyOrder) {
  Map map;
  // operator[] inserts key 7 first; the later += then changes the existing entry rather than
  // adding one.
  map[7] = 20;
  map.insert_or_assign(2, 30);
  map[7] += 1;
  EXPECT_EQ(entries(map), (std::vector<Map::value_type>{{2, 30}, {7, 21}}));
  EXPECT_TRUE(map.contains(2));
  EXPECT_EQ(map.find(3), map.end());
  // erase_if returns how many entries it removed, one here.
  EXPECT_EQ(erase_if(map, [](const auto& entry) { return entry.first == 2; }), 1u);
  EXPECT_EQ(entries(map), (std::vector<Map::value_type>{{7, 21}}));
}

}  // namespace
