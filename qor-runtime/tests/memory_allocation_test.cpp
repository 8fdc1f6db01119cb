/*
 * Tests the address helpers behind host layout and packaging. They cover rounding up, half-open
 * range overlap and per-tile occupancy, and packing sizes into consecutive aligned addresses. They
 * also cover searching the exchange window for a free low runtime range and choosing host packet
 * addresses on each transfer's target tile and its XREQ owner. Errors are checked by display text
 * or, for failed integer conversions and untranslatable tiles, by debug name.
 */
#include <qor/runtime/memory_allocation.hpp>

#include "graph_builders.hpp"

#include <gtest/gtest.h>

namespace qor_runtime {
namespace {

using testing::home;
using testing::to_host;
using testing::to_tile;

TEST(MemoryAllocationTest, AlignUp) {
  EXPECT_EQ(align_up(0x58000, 8), 0x58000u);
  EXPECT_EQ(align_up(0x5800C, 8), 0x58010u);
  EXPECT_EQ(align_up(0x5807C, 64), 0x58080u);
  EXPECT_EQ(align_up(0, 4096), 0u);
  EXPECT_EQ(align_up(164, 64), 192u);
  // 0xFFFFFFF9 would round up to 2^32, past 32 bits, while 0xFFFFFFF8 is already aligned and stays
  // as it is.
  EXPECT_EQ(checked_align_up(0xFFFFFFF9, 8, "plan overflow").error().display(), "plan overflow");
  EXPECT_EQ(checked_align_up(0xFFFFFFF8, 8, "plan overflow").value(), 0xFFFFFFF8u);
}

TEST(MemoryAllocationTest, RangesOverlapAndFreedom) {
  EXPECT_FALSE(ranges_overlap(0, 8, 8, 16));
  EXPECT_TRUE(ranges_overlap(0, 9, 8, 16));
  EXPECT_TRUE(ranges_overlap(5, 5, 0, 10));  // the formula alone calls an empty range overlapping

  const OccupancyMap occupied = {{3, {{0, 10}}}};
  // range_is_free reports an empty range as free, and a tile missing from the map is free
  // throughout.
  EXPECT_TRUE(range_is_free(occupied, 3, {5, 5}));
  EXPECT_FALSE(range_is_free(occupied, 3, {9, 12}));
  EXPECT_TRUE(range_is_free(occupied, 3, {10, 12}));
  EXPECT_TRUE(range_is_free(occupied, 4, {0, 10}));
}

TEST(MemoryAllocationTest, PackedAddresses) {
  const std::vector<std::size_t> sizes = {36, 12, 0};
  const auto packed = packed_addresses(0x58000, sizes, 8).value();
  // 36 bytes from 0x58000 end at 0x58024 and round up to 0x58028; 12 more end at 0x58034 and round
  // up to 0x58038, where the zero-size entry sits and where the end stays.
  EXPECT_EQ(packed.addresses, (std::vector<std::uint32_t>{0x58000, 0x58028, 0x58038}));
  EXPECT_EQ(packed.end, 0x58038u);

  const auto none = packed_addresses(0x58004, {}, 8).value();
  EXPECT_TRUE(none.addresses.empty());
  // With nothing to pack, the end is the start as given, not rounded.
  EXPECT_EQ(none.end, 0x58004u);

  const std::vector<std::size_t> too_far = {0xFFFFFFF0};
  EXPECT_EQ(packed_addresses(0x58000, too_far, 8).error().display(), "packed runtime region overflow");
  const std::vector<std::size_t> too_wide = {std::size_t{1} << 32};
  EXPECT_EQ(packed_addresses(0x58000, too_wide, 8).error().debug(), "IntegerConversion");
}

// tiles lists the tiles whose allocations count against a candidate, and reserved lists ranges the
// result must also avoid.
struct LowRangeCase {
  const char* name;
  std::vector<qor_compiler::Allocation> allocations;
  std::uint32_t size;
  std::set<std::uint16_t> tiles;
  std::vector<AddressRange> reserved;
  std::optional<std::uint32_t> start;  // none: the window is full
};

TEST(MemoryAllocationTest, LowRuntimeRangeSearch) {
  // The window starts at 0x50180 and, as 0x50180 + 0x3E80 shows, ends at 0x54000. Candidates step
  // by 32 bytes: a 65-byte allocation ends at 0x501C1, so the next start is 0x501E0.
  const LowRangeCase cases[] = {
      {"empty window", {}, 64, {0}, {}, 0x50180},
      {"largest size fits only at the base", {}, 0x3E80, {0}, {}, 0x50180},
      {"one byte more never fits", {}, 0x3E81, {0}, {}, std::nullopt},
      {"allocation on a listed tile pushes the range up", {home(0, 0, 0x50180, 64)}, 64, {0}, {}, 0x501C0},
      {"unaligned allocation end rounds to the next step", {home(0, 0, 0x50180, 65)}, 64, {0}, {}, 0x501E0},
      {"allocation on an unlisted tile never blocks", {home(0, 5, 0x50180, 0x3E80)}, 64, {0}, {}, 0x50180},
      {"untranslatable tile blocks every candidate", {home(0, 1472, 0x60000, 4)}, 64, {0}, {}, std::nullopt},
      {"reserved ranges are kept clear", {}, 64, {0}, {{0x50180, 0x501A0}}, 0x501A0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor_compiler::Schedule schedule;
    schedule.tile_count = 1472;
    schedule.allocations = c.allocations;
    const auto start = allocate_low_runtime_range(schedule, c.size, c.tiles, c.reserved);
    if (c.start) {
      ASSERT_TRUE(start.has_value()) << start.error().display();
      EXPECT_EQ(*start, *c.start);
    } else {
      ASSERT_FALSE(start.has_value());
      EXPECT_EQ(start.error().display(), "no exchange-window range is available for host runtime data");
    }
  }
}

// 0xFFFFFFFF bytes added to the window base do not fit in 32 bits.
TEST(MemoryAllocationTest, LowRuntimeRangeOverflow) {
  qor_compiler::Schedule schedule;
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0xFFFFFFFF, {0}, {}).error().display(),
            "low runtime allocation overflow");
}

struct PacketCase {
  const char* name;
  std::vector<qor_compiler::Allocation> allocations;
  std::vector<StaticHostTransfer> transfers;
  std::vector<std::size_t> sizes;
  std::vector<std::uint32_t> addresses;
};

TEST(MemoryAllocationTest, HostPacketAddresses) {
  // Setting copy_destination marks the input as staged, so 0x50180..0x501C0 is its staging range
  // and its packet goes to 0x501C0.
  auto staged = to_tile(0, 0x50180, 64, 64);
  staged.copy_destination = 0x60000;
  const PacketCase cases[] = {
      // Tile 0 is its own XREQ owner: the output's candidates 0x50180 and
      // 0x50188 meet the input's packet run.
      {"default direct", {home(0, 0, 0x53FC0, 64)}, {to_tile(0, 0x53FC0, 64, 64), to_host(0, 0x53FC0, 128, 64)},
       {16, 24}, {0x50180, 0x50190}},
      // Both have XREQ owner 1: the second goes after the first's range on
      // tile 1 although its own target 3 is empty.
      {"shared XREQ owner", {}, {to_tile(1, 0x53FC0, 64, 64), to_tile(3, 0x53FC0, 128, 64)}, {16, 16},
       {0x50180, 0x50190}},
      // The owner keeps only its 8-byte bitmap; the target's words start 8 on.
      {"target beside its owner", {}, {to_tile(65, 0x53FC0, 64, 64), to_tile(1, 0x53FC0, 128, 64)}, {16, 16},
       {0x50180, 0x50188}},
      {"graph allocation in the window", {home(0, 0, 0x50180, 32)}, {to_tile(0, 0x53FC0, 64, 64)}, {16},
       {0x501A0}},
      {"staged input keeps its staging range", {}, {staged}, {16}, {0x501C0}},
      // Without an allocation under it the input's data would land on its
      // own packet words.
      {"input landing range without an allocation", {}, {to_tile(0, 0x50180, 64, 64), to_host(0, 0x50180, 128, 64)},
       {16, 24}, {0x501C0, 0x501D0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor_compiler::Schedule schedule;
    schedule.allocations = c.allocations;
    // One packet address comes back per transfer, with each case's sizes matched to its transfers
    // by index.
    const auto addresses = allocate_host_packet_addresses(schedule, c.transfers, c.sizes);
    ASSERT_TRUE(addresses.has_value()) << addresses.error().display();
    EXPECT_EQ(*addresses, c.addresses);
  }
}

TEST(MemoryAllocationTest, HostPacketAddressFailures) {
  qor_compiler::Schedule schedule;
  const std::vector<StaticHostTransfer> on_65 = {to_tile(65, 0x53FC0, 64, 64)};
  const std::vector<std::size_t> too_large = {0x3E81};
  // Tile 65's XREQ owner is tile 1, as 65 AND 0x3D = 1; 0x3E81 bytes is one more than the window
  // holds.
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_65, too_large).error().display(),
            "no host packet range is available on physical tile 65 or XREQ owner 1");
  const std::vector<std::size_t> two_sizes = {16, 16};
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_65, two_sizes).error().display(),
            "host packet transfer and size counts differ");
  const std::vector<std::size_t> past_the_top = {0xFFFFFFF0};
  // A size of 0xFFFFFFF0 from the window base passes 2^32 and is reported as an overflow, not as a
  // lack of room.
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_65, past_the_top).error().display(),
            "host packet address overflow");
  const std::vector<std::size_t> wide = {std::size_t{1} << 32};
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_65, wide).error().debug(), "IntegerConversion");

  const std::vector<StaticHostTransfer> on_4096 = {to_tile(4096, 0x53FC0, 64, 64)};
  const std::vector<std::size_t> one = {16};
  // A transfer on tile 4096 fails as HostPacket; host_phase_is_active also treats that tile as
  // inactive.
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_4096, one).error().debug(), "HostPacket");

  // An allocation on tile 1472 cannot be translated, so the search fails with Tile(1472) even
  // though the transfer itself is on tile 65.
  schedule.allocations.push_back(home(0, 1472, 0x60000, 4));
  EXPECT_EQ(allocate_host_packet_addresses(schedule, on_65, one).error().debug(), "Tile(1472)");
}

}  // namespace
}  // namespace qor_runtime
