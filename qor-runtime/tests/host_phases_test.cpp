#include <qor/runtime/host_phases.hpp>

#include "graph_builders.hpp"

#include <qor/runtime/tile_segments.hpp>

#include <gtest/gtest.h>

namespace qor_runtime {
namespace {

using testing::to_host;
using testing::to_tile;
using Words = std::vector<std::uint32_t>;

const Words input_plan = {0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0303,
                          0x782A0313, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000};
const Words output_plan = {0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6,
                           0x782A0323, 0x782A0333, 0x79EA7F83, 0x40A00001, 0x782A0343,
                           0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000};
const Words follower = {0x40C00001, 0x41800001, 0x43A00000};

TEST(HostPhasesTest, DefaultDirectPlansAndPacketWords) {
  const auto input = to_tile(0, 0x53FC0, 64, 64);
  const auto output = to_host(0, 0x53FC0, 128, 64);

  const auto in = host_phase_instructions(0, input, 0x50180).value();
  EXPECT_EQ(in.instructions, input_plan);
  EXPECT_EQ(in.packet_words, (Words{1, 0, 0xEC0003FE, 0x11}));
  const auto out = host_phase_instructions(0, output, 0x50190).value();
  EXPECT_EQ(out.instructions, output_plan);
  EXPECT_EQ(out.packet_words, (Words{1, 0, 0xA0000000, 0x21, 0xCC00020B, 0}));

  const auto other = host_phase_instructions(7, input, 0x50180).value();
  EXPECT_EQ(other.instructions, follower);
  EXPECT_EQ(other.packet_words, std::nullopt);
}

// Worked by hand from the word formats: setzi m8 is 0x19800000 | value, the
// mux of tile t is 0x600 + (t AND 0x3D), a send of two words from byte address
// a is 0x78200003 | (a / 4) << 3, and a 64-byte read request of tile t into
// 0x53FC0 from host offset 64 is 0xEC000200 | (t >> 1) << 16 | (t AND 1) << 15
// | 0x1FE (its 32-byte unit in the window), then (t AND 1) << 31 | 0x11.
TEST(HostPhasesTest, RolesOfATargetWithAnotherXreqOwner) {
  // 65 AND 0x3D = 1: tile 1 is the XREQ owner, and both run with mux 0x601.
  const auto transfer = to_tile(65, 0x53FC0, 64, 64);
  const std::uint32_t packet = 0x50180;

  EXPECT_TRUE(host_phase_is_active(1, transfer));
  EXPECT_TRUE(host_phase_is_active(65, transfer));
  EXPECT_FALSE(host_phase_is_active(0, transfer));
  EXPECT_FALSE(host_phase_is_active(0, to_tile(4096, 0x53FC0, 64, 64)));

  // The owner sends the bitmap at the packet address: target 65 is bit
  // (65 >> 6) * 2 + ((65 >> 1) AND 1) = 2 of word 0.
  const auto owner = host_phase_instructions(1, transfer, packet).value();
  EXPECT_EQ(owner.instructions,
            (Words{0x19800601, 0x438080A0, 0x4180000F, 0x782A0303, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  EXPECT_EQ(owner.packet_words, (Words{4, 0}));

  // The target announces 16 words, sends its request header from 8 bytes on
  // and waits with sync 0, between the prologue of entry sync 7 and the epilogue.
  const Words target_operation = {0x19800010, 0x438080A6, 0x782A0313, 0x41800000, 0x43A00000};
  const Words request = {0xEC2083FE, 0x80000011};
  const auto target = host_target_program(transfer, packet + 8).value();
  EXPECT_EQ(target.instructions, target_operation);
  EXPECT_EQ(target.packet_words, request);
  const auto target_role = host_phase_instructions(65, transfer, packet).value();
  EXPECT_EQ(target_role.instructions,
            (Words{0x19800601, 0x438080A0, 0x41800007, 0x19800010, 0x438080A6, 0x782A0313, 0x41800000, 0x41800007,
                   0x19800640, 0x438080A0, 0x43A00000}));
  EXPECT_EQ(target_role.packet_words, request);

  EXPECT_EQ(host_phase_instructions(2, transfer, packet).value().instructions, follower);
}

// Worked by hand as above, for tile 4 (4 AND 0x3D = 4, mux 0x604).
TEST(HostPhasesTest, TargetThatIsItsOwnXreqOwner) {
  const auto transfer = to_tile(4, 0x53FC0, 64, 64);
  const auto combined = host_phase_instructions(4, transfer, 0x50180).value();
  // The bitmap's send (from 0x50180) follows the target's first two words.
  EXPECT_EQ(combined.instructions,
            (Words{0x19800604, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0303, 0x782A0313, 0x41800000,
                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  EXPECT_EQ(combined.packet_words, (Words{1, 0, 0xEC0203FE, 0x11}));
  EXPECT_FALSE(host_phase_is_active(5, transfer));
}

TEST(HostPhasesTest, PacketSizes) {
  const struct {
    StaticHostTransfer transfer;
    std::size_t size;
  } cases[] = {
      {to_tile(0, 0x53FC0, 64, 64), 16},
      {to_host(0, 0x53FC0, 128, 64), 24},
      {to_tile(0, 0x50000, 4096, 4096), 40},  // four read requests
      {to_host(0, 0x60000, 0, 1024), 48},     // four 256-byte writes and the zero-byte read
  };
  for (const auto& c : cases) EXPECT_EQ(host_packet_size(c.transfer).value(), c.size);
  EXPECT_EQ(host_packet_size(to_tile(0, 0x4C100, 64, 64)).error().debug(), "HostPacket");
}

TEST(HostPhasesTest, UnencodableTransferFailsOnEveryTile) {
  const auto bad = to_tile(0, 0x4C100, 64, 64);
  EXPECT_EQ(host_phase_instructions(9, bad, 0x50180).error().debug(), "HostPacket");
  EXPECT_EQ(host_phase_instructions(0, to_tile(0, 0x53FC0, 64, 64), 0x50184).error().debug(), "HostPacket");
}

std::vector<std::uint8_t> region_words(const std::vector<std::uint8_t>& region, std::size_t offset, std::size_t count) {
  return {region.begin() + static_cast<std::ptrdiff_t>(offset),
          region.begin() + static_cast<std::ptrdiff_t>(offset + 4 * count)};
}

TEST(HostPhasesTest, AppendWritesPlansAndPacketSegments) {
  const std::vector<StaticHostTransfer> transfers = {to_tile(0, 0x53FC0, 64, 64), to_host(0, 0x53FC0, 128, 64)};
  const std::vector<std::uint32_t> packets = {0x50180, 0x50190};

  qor_package::Application app;
  std::vector<qor_package::Segment> segments;
  std::vector<std::uint8_t> region(0x7C, 0);
  const std::vector<std::uint32_t> plans = {0x58010, 0x58040};
  ASSERT_TRUE(append_static_host_packets(app, segments, 0, transfers, plans, packets, region).has_value());
  EXPECT_EQ(region_words(region, 0x10, 12), words_to_bytes(input_plan));
  EXPECT_EQ(region_words(region, 0x40, 15), words_to_bytes(output_plan));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (qor_package::Segment{0x50180, 16, 0, 0, 16, 1}));
  EXPECT_EQ(segments[1], (qor_package::Segment{0x50190, 24, 1, 0, 24, 1}));
  EXPECT_EQ(app.blobs[0].bytes, words_to_bytes(Words{1, 0, 0xEC0003FE, 0x11}));
  EXPECT_EQ(app.blobs[1].bytes, words_to_bytes(Words{1, 0, 0xA0000000, 0x21, 0xCC00020B, 0}));

  // A follower writes its block for every transfer and keeps no packets.
  qor_package::Application other_app;
  std::vector<qor_package::Segment> other_segments;
  std::vector<std::uint8_t> other_region(12, 0);
  const std::vector<std::uint32_t> follower_plans = {0x58000, 0x58000};
  ASSERT_TRUE(append_static_host_packets(other_app, other_segments, 1, transfers, follower_plans, packets,
                                         other_region)
                  .has_value());
  EXPECT_EQ(other_region, words_to_bytes(follower));
  EXPECT_TRUE(other_segments.empty());
}

TEST(HostPhasesTest, TargetOnlyPacketsSitEightBytesOn) {
  const std::vector<StaticHostTransfer> transfers = {to_tile(65, 0x53FC0, 64, 64)};
  const std::vector<std::uint32_t> packets = {0x50180};
  const std::vector<std::uint32_t> plans = {0x58010};
  for (const std::uint16_t tile : {std::uint16_t{1}, std::uint16_t{65}}) {
    qor_package::Application app;
    std::vector<qor_package::Segment> segments;
    std::vector<std::uint8_t> region(0x100, 0);
    ASSERT_TRUE(append_static_host_packets(app, segments, tile, transfers, plans, packets, region).has_value());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].address, tile == 1 ? 0x50180u : 0x50188u);
  }
}

TEST(HostPhasesTest, PlanOutsideTheRegionFails) {
  const std::vector<StaticHostTransfer> transfers = {to_tile(0, 0x53FC0, 64, 64)};
  const std::vector<std::uint32_t> packets = {0x50180};
  const std::vector<std::uint32_t> plans = {0x58010};
  qor_package::Application app;
  std::vector<qor_package::Segment> segments;
  std::vector<std::uint8_t> region(0x20, 0);
  EXPECT_EQ(append_static_host_packets(app, segments, 0, transfers, plans, packets, region).error().display(),
            "static plan exceeds reserved plan region");
}

}  // namespace
}  // namespace qor_runtime
