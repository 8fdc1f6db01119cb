/*
 * Checks host transfer planning in both directions: the chunks a transfer splits into, worked
 * header words, and the refusals of unencodable addresses, lengths and tiles. It also covers the
 * zero-byte read packet and the size class of one packet. The cases show the chunk rules: reads
 * carry up to 1024 bytes and writes 256, no chunk crosses a 0x1000 boundary of host offset, and an
 * unaligned tile address falls back to 32-byte packets.
 */
#include <qor/exchange/host_packets.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <cstdint>
#include <vector>

namespace qor_exchange {
namespace {

using Chunks = std::vector<HostTransferChunk>;
// Every refusal in these tests is this one error, compared against the whole result.
const auto refused = std::unexpected(ExchangeError::host_packet());

TEST(HostPackets, WorkedHeaders) {
  EXPECT_EQ(plan_host_to_tile(0, 0x53FC0, 64, 64), (Chunks{{0x53FC0, 64, 64, {0xEC0003FE, 0x00000011}}}));
  EXPECT_EQ(plan_tile_to_host(0, 0x53FC0, 128, 64), (Chunks{{0x53FC0, 128, 64, {0xA0000000, 0x00000021}}}));
  EXPECT_EQ(plan_host_to_tile(65, 0x50040, 0x1000, 1024),
            (Chunks{{0x50040, 0x1000, 1024, {0xEC208202, 0x80000400}}}));
  EXPECT_EQ(plan_tile_to_host(65, 0x50040, 0x1000, 256), (Chunks{{0x50040, 0x1000, 256, {0xA0208000, 0x80000404}}}));
  EXPECT_EQ(plan_host_to_tile(63, 0x53FE0, 64, 4), (Chunks{{0x53FE0, 64, 4, {0xCC1F83FF, 0x80000101}}}));
  EXPECT_EQ(zero_byte_read_packet(0, 0x50160), (HostPacketHeader{0xCC00020B, 0}));
  EXPECT_EQ(zero_byte_read_packet(65, 0x50160), (HostPacketHeader{0xCC20820B, 0x80000000}));
}

// Chunk sizes and starts of a transfer, without the headers.
struct Shape {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  bool operator==(const Shape&) const = default;
};

// Drops the headers so the chunking cases compare only where each chunk starts and how long it is.
std::vector<Shape> shapes(const Chunks& chunks) {
  std::vector<Shape> out;
  for (const HostTransferChunk& c : chunks) out.push_back({c.tile_address, c.host_offset, c.bytes});
  return out;
}

struct ChunkingCase {
  const char* what;
  bool to_host;
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  std::vector<Shape> chunks;
};

// Example: host offset 64 with 100 bytes gives one 64-byte packet and then a 36-byte one. From
// host offset 0xFE0, the 64 bytes split at 0x1000 into two 32-byte chunks. A read starting at
// 0x53FE0 is accepted though it runs past 0x54000.
TEST(HostPackets, Chunking) {
  const ChunkingCase cases[] = {
      {"a page of long reads", false, 0x50000, 0, 4096,
       {{0x50000, 0, 1024}, {0x50400, 1024, 1024}, {0x50800, 2048, 1024}, {0x50C00, 3072, 1024}}},
      {"long writes hold 256 bytes", true, 0x60000, 0, 1024,
       {{0x60000, 0, 256}, {0x60100, 256, 256}, {0x60200, 512, 256}, {0x60300, 768, 256}}},
      {"long then short", false, 0x50000, 64, 100, {{0x50000, 64, 64}, {0x50040, 128, 36}}},
      {"32-byte fallback while unaligned", true, 0x60004, 4, 100,
       {{0x60004, 4, 32}, {0x60024, 36, 32}, {0x60044, 68, 36}}},
      {"no packet crosses a page", false, 0x50000, 0xFE0, 64, {{0x50000, 0xFE0, 32}, {0x50020, 0x1000, 32}}},
      {"only the first byte is in the window", false, 0x53FE0, 0, 64, {{0x53FE0, 0, 64}}},
      {"long packets are cut at the page end", false, 0x50000, 0xF00, 0x200,
       {{0x50000, 0xF00, 0x100}, {0x50100, 0x1000, 0x100}}},
  };
  for (const ChunkingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto planned = c.to_host ? plan_tile_to_host(7, c.tile_address, c.host_offset, c.bytes)
                                   : plan_host_to_tile(7, c.tile_address, c.host_offset, c.bytes);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    EXPECT_EQ(shapes(*planned), c.chunks);
  }
}

TEST(HostPackets, PageOfReadsCountsHostOffsetsInLongUnits) {
  const auto planned = plan_host_to_tile(0, 0x50000, 0, 4096);
  ASSERT_TRUE(planned.has_value());
  ASSERT_EQ(planned->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Length field 0 stands for 1024 bytes; the host offset field counts 64-byte units.
    EXPECT_EQ((*planned)[i].header.word1, (16 * i) << 4);
    EXPECT_EQ((*planned)[i].header.word0, 0xEC000200u | (0x400u * i) >> 5);
  }
}

TEST(HostPackets, LongWritesCarryLengthFour) {
  const auto planned = plan_tile_to_host(0, 0x60000, 0, 1024);
  ASSERT_TRUE(planned.has_value());
  for (const HostTransferChunk& chunk : *planned) EXPECT_EQ(chunk.header.word1 & 15u, 4u);
}

// Short length fields count 4-byte words: 32 bytes give 8, and the last 36 bytes, at host offset
// 68, give 9 with offset field 17.
TEST(HostPackets, ShortHeaders) {
  // Host offset 4, 32 bytes: Short, offset field 1, length 8.
  const auto planned = plan_tile_to_host(1, 0x60004, 4, 100);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ((*planned)[0].header, (HostPacketHeader{0x80008000, 0x80000018}));
  EXPECT_EQ((*planned)[2].header, (HostPacketHeader{0x80008000, 0x80000000 | (68 / 4) << 4 | 9}));
}

struct RefusalCase {
  const char* what;
  std::expected<Chunks, ExchangeError> result;
};

// Host offset 0xFF0 leaves 16 bytes before the page end, so the next read would land at 0x50010,
// off its 32-byte unit.
TEST(HostPackets, Refusals) {
  const RefusalCase cases[] = {
      {"zero bytes", plan_host_to_tile(0, 0x50000, 0, 0)},
      {"zero bytes to host", plan_tile_to_host(0, 0x60000, 0, 0)},
      {"six bytes", plan_host_to_tile(0, 0x50000, 0, 6)},
      {"unaligned host offset", plan_tile_to_host(0, 0x60000, 2, 4)},
      {"read landing off a 32-byte unit", plan_host_to_tile(0, 0x50010, 0, 64)},
      {"read landing above the window", plan_host_to_tile(0, 0x54000, 0, 64)},
      {"read landing below the window", plan_host_to_tile(0, 0x4FFE0, 0, 64)},
      {"write from an unaligned tile address", plan_tile_to_host(0, 0x50002, 0, 64)},
      {"physical tile 4096", plan_host_to_tile(4096, 0x50000, 0, 64)},
      {"physical tile 4096 to host", plan_tile_to_host(4096, 0x60000, 0, 64)},
      {"page end leaves the next read off its unit", plan_host_to_tile(0, 0x50000, 0xFF0, 32)},
      {"short packet beyond 0x1FFFFFFF", plan_tile_to_host(0, 0x60000, 0x20000000, 4)},
      {"tile address wraps", plan_tile_to_host(0, 0xFFFFFFC0, 0, 128)},
      {"host offset wraps", plan_tile_to_host(0, 0x60000, 0xFFFFFFC0, 128)},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, refused);
  }
}

// Long packets count host offset in 64-byte units, so 0x20000000 becomes field 0x800000, an offset
// that a short packet cannot reach.
TEST(HostPackets, LongPacketsReachAnyHostOffset) {
  const auto planned = plan_tile_to_host(0, 0x60000, 0x20000000, 64);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ((*planned)[0].header.word1, (0x20000000u >> 6) << 4 | 1);
}

// The same address rules as for reads: 0x50150 is off its 32-byte unit, 0x54000 is above and
// 0x4FFE0 below the window, and physical tile 4096 is refused.
TEST(HostPackets, ZeroByteReadRefusals) {
  EXPECT_EQ(zero_byte_read_packet(0, 0x50150), refused);
  EXPECT_EQ(zero_byte_read_packet(0, 0x54000), refused);
  EXPECT_EQ(zero_byte_read_packet(0, 0x4FFE0), refused);
  EXPECT_EQ(zero_byte_read_packet(4096, 0x50160), refused);
}

// Offset 32 with 64 bytes, 1088 bytes, zero bytes and 96 bytes are refused, while 64 bytes at
// offset 64 and 1024 bytes at offset 0 are long.
TEST(HostPackets, SizeClasses) {
  EXPECT_EQ(host_packet_size(0, 4), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(4, 60), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(64, 64), HostPacketSize::Long);
  EXPECT_EQ(host_packet_size(0, 1024), HostPacketSize::Long);
  EXPECT_EQ(host_packet_size(32, 64), refused);
  EXPECT_EQ(host_packet_size(0, 1088), refused);
  EXPECT_EQ(host_packet_size(0, 0), refused);
  EXPECT_EQ(host_packet_size(0, 96), refused);
}

}  // namespace
}  // namespace qor_exchange
