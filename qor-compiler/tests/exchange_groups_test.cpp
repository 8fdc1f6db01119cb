/*
 * Tests the rules behind exchange groups. The conflict predicate is checked in both argument
 * orders, then how transfers merge into groups. The last test checks the order in which
 * colour_slots hands out colours on small graphs traced by hand.
 */
#include "../src/exchange_groups.hpp"

#include <qor/compiler/exchange_lowering.hpp>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using namespace qor_compiler;

// Two groups conflict when any tile plays a role in both. Only fully disjoint tile sets can share
// a slot.
TEST(ExchangeGroupsConflict, SharedTileRolesConflict) {
  struct Case {
    std::uint16_t left_source;
    std::vector<std::uint16_t> left_destinations;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right_destinations;
    bool conflict;
  };
  const Case cases[] = {
      {0, {1}, 0, {2}, true},         // one source
      {0, {1, 2}, 2, {3}, true},      // right source among left destinations
      {3, {4}, 0, {1, 3}, true},      // left source among right destinations
      {0, {1, 5}, 2, {5, 6}, true},   // a shared destination
      {0, {1, 5}, 2, {3, 6}, false},  // disjoint roles
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left_destinations, c.right_source, c.right_destinations),
              c.conflict);
    // The same cases with the arguments swapped, since the result must not depend on argument
    // order.
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right_destinations, c.left_source, c.left_destinations),
              c.conflict);
  }
}

TEST(GroupTransfers, MergesBySourceTensorAndSizeInOrderOfFirstAppearance) {
  // The transfer fields here are source, destination, tensor and bytes. The 32-byte transfer forms
  // its own group despite sharing source and tensor, and source 3 forms another.
  const std::vector<Transfer> transfers = {
      {4, 9, TensorId{1}, 64}, {4, 2, TensorId{1}, 32}, {4, 5, TensorId{1}, 64},
      {3, 2, TensorId{1}, 64}, {4, 2, TensorId{1}, 64}, {4, 7, TensorId{2}, 64},
  };
  const auto groups = group_transfers(transfers);
  // Groups follow first appearance: (4, 1, 64), (4, 1, 32), (3, 1, 64), (4, 2, 64). Destinations
  // 9, 5, 2 come out sorted.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].destinations, (std::vector<std::uint16_t>{2, 5, 9}));
  EXPECT_EQ(groups[0].bytes, 64u);
  EXPECT_EQ(groups[1].destinations, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(groups[1].bytes, 32u);
  EXPECT_EQ(groups[2].source, 3);
  EXPECT_EQ(groups[3].tensor, TensorId{2});
}

TEST(GroupTransfers, RepeatedDestinationsAppearOnce) {
  // Tile 3 is sent to twice but appears once.
  const std::vector<Transfer> transfers = {{0, 3, TensorId{0}, 8}, {0, 1, TensorId{0}, 8}, {0, 3, TensorId{0}, 8}};
  EXPECT_EQ(group_transfers(transfers)[0].destinations, (std::vector<std::uint16_t>{1, 3}));
}

// Colours the groups through the same conflict graph and colouring that PhaseLowering::lower uses.
std::vector<std::vector<std::size_t>> slots_of(const std::vector<PendingGroup>& groups) {
  const auto adjacency = conflict_graph(groups);
  return colour_slots(groups, adjacency);
}

TEST(ColourSlots, TieBreaksBySaturationDegreeSourceTensorThenLaterIndex) {
  using Slots = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    std::vector<PendingGroup> groups;
    Slots slots;
  };
  // In the last case, group 2 meets groups 0 and 1 through destinations 5 and 6, and group 3
  // through destination 8, so its degree of 3 gives it colour 0. Group 0 beats group 1 on tensor
  // and takes colour 1. Group 1, now next to colours 0 and 1, gets colour 2, and group 3 joins
  // colour 1.
  const Case cases[] = {
      {"no groups", {}, {}},
      {"disjoint groups share colour 0", {{0, TensorId{0}, 4, {1}}, {2, TensorId{0}, 4, {3}}}, {{0, 1}}},
      // A and C conflict with equal degree; A's lower source wins colour 0.
      {"lower source first",
       {{0, TensorId{0}, 4, {1}}, {2, TensorId{0}, 4, {3}}, {1, TensorId{0}, 4, {4}}},
       {{0, 1}, {2}}},
      {"lower tensor first", {{7, TensorId{3}, 4, {1}}, {7, TensorId{2}, 4, {2}}}, {{1}, {0}}},
      {"equal keys: the later group first", {{0, TensorId{0}, 32, {1}}, {0, TensorId{0}, 64, {2}}}, {{1}, {0}}},
      // Group 2 conflicts with both others and is coloured first despite its
      // higher source; then 0 and 1, which do not conflict, share colour 1.
      {"higher degree first",
       {{0, TensorId{0}, 4, {1}}, {2, TensorId{0}, 4, {3}}, {9, TensorId{0}, 4, {0, 2}}},
       {{2}, {0, 1}}},
      // A triangle 0-1-2 needs three colours; 3 conflicts only with 2.
      {"saturation decides among equal degrees",
       {{0, TensorId{0}, 4, {5}}, {0, TensorId{1}, 4, {6}}, {1, TensorId{0}, 4, {5, 6, 8}}, {8, TensorId{0}, 4, {9}}},
       {{2}, {0, 3}, {1}}},
  };
  // Each failing case prints its name.
  for (const Case& c : cases) EXPECT_EQ(slots_of(c.groups), c.slots) << c.name;
}

}  // namespace
