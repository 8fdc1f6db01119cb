/*
 * Tests the m280 Topology map from logical to physical tile ids and the timing functions over
 * physical pairs. The map covers 1472 logical tiles and is checked to be one-to-one onto ids below
 * 1472, with the member physical and the free m280_logical_to_physical giving the same answers.
 * Worked values and the extremes over all 1472 × 1472 pairs pin down route_displacement, direction
 * and time_to_mux. validate_count accepts counts from 1 to 4148.
 */
#include <qor/exchange/timing.hpp>
#include <qor/exchange/topology.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace qor_exchange {
namespace {

// Logical 44 to 47 map to 1408, 1410, 1409 and 1411, so consecutive logical ids do not follow
// physical order. 90 maps back to 1 and 1471 to 63.
TEST(Topology, M280MapsLogicalTilesToPhysicalIds) {
  const struct {
    std::uint16_t logical;
    std::uint16_t physical;
  } cases[] = {
      {0, 0},       {1, 2},       {2, 64},     {3, 66},     {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411},   {90, 1},      {91, 3},     {92, 4},     {1470, 61}, {1471, 63},
  };
  const Topology topology = Topology::m280();
  for (const auto& c : cases) {
    EXPECT_EQ(topology.physical(c.logical), c.physical) << "logical " << c.logical;
    EXPECT_EQ(m280_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
  }
}

TEST(Topology, M280IsABijectionOfItsTiles) {
  const Topology topology = Topology::m280();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::set<std::uint16_t> seen;
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto physical = topology.physical(logical);
    ASSERT_TRUE(physical.has_value());
    EXPECT_LT(*physical, 1472);
    seen.insert(*physical);
  }
  EXPECT_EQ(seen.size(), 1472u);
}

TEST(Topology, LogicalTileOutsideTheTopologyIsRefused) {
  const Topology topology = Topology::m280();
  // The error carries the refused logical id, even 0xFFFF.
  EXPECT_EQ(topology.physical(1472), std::unexpected(ExchangeError::tile(1472)));
  EXPECT_EQ(topology.physical(0xFFFF), std::unexpected(ExchangeError::tile(0xFFFF)));
}

// In these cases a positive displacement goes with direction 1, and -47 (from 1440 to 0) goes with
// direction 2.
TEST(Timing, WorkedValues) {
  const struct {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  } cases[] = {
      {0, 2, 2, 1, -28},     {0, 1, 5, 1, -25},       {1440, 0, -47, 2, 112},
      {1, 1412, 1, 1, -78},  {0, 64, 1, 1, -31},      {2, 0, 1, 1, -29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux_time);
  }
}

// The rows rely on these bounds: a point-to-point sender delay stays small and
// every receive lands inside a 12-bit XPIC field.
TEST(Timing, BoundsOverAllM280Pairs) {
  // Starting the extremes at 0 hides nothing, since the ranges found, -47 to 47 and -78 to 112,
  // both span zero.
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  for (std::uint32_t s = 0; s < 1472; ++s) {
    for (std::uint32_t d = 0; d < 1472; ++d) {
      const std::int32_t displacement = route_displacement(s, d);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      // time_to_mux is skipped for a tile paired with itself, but its displacement is still
      // counted.
      if (s == d) continue;
      const std::int32_t mux = time_to_mux(s, d);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
    }
  }
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
}

TEST(Timing, ValidateCount) {
  // 1 and 4148 are the accepted ends. 0 and 4149 are refused, with the count carried in the error.
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  EXPECT_EQ(validate_count(0), std::unexpected(ExchangeError::count(0)));
  EXPECT_EQ(validate_count(4149), std::unexpected(ExchangeError::count(4149)));
}

}  // namespace
}  // namespace qor_exchange
