// Host packet headers and XREQ bitmaps as the tiles send them.
#include "tiles/host_packet.hpp"

#include <gtest/gtest.h>

namespace {

using qor_sim::decode_host_packet;

// Two raw header words paired with the field values that decode_host_packet is expected to produce
// from them.
struct HeaderCase {
    std::uint32_t word0;
    std::uint32_t word1;
    bool read;
    bool is_long;
    bool last;
    std::uint32_t tile;
    // Only compared for read rows. For writes, the test accepts any decoded value.
    std::uint32_t window_address;
    std::uint32_t host_offset;
    std::uint32_t bytes;
};

// Each row is decoded, and every field is compared with the row's expectation. The cases cover
// both settings of read, is_long and last, and a nonzero tile.
TEST(TilesHostPacket, WorkedHeadersDecode) {
    const HeaderCase cases[] = {
        {0xEC0003FE, 0x00000011, true, true, true, 0, 0x53FC0, 64, 64},
        {0xA0000000, 0x00000021, false, true, false, 0, 0, 128, 64},
        {0xCC00020B, 0x00000000, true, false, true, 0, 0x50160, 0, 0},
        {0xEC208202, 0x80000400, true, true, true, 65, 0x50040, 0x1000, 1024},
        {0xCC1F83FF, 0x80000101, true, false, true, 63, 0x53FE0, 64, 4},
        {0xA0208000, 0x80000404, false, true, false, 65, 0, 0x1000, 256},
        {0xE0000200 | 0x3FE, 0x00000011, true, true, false, 0, 0x53FC0, 64, 64},
    };
    for (const auto& c : cases) {
        const auto header = decode_host_packet(c.word0, c.word1);
        // This is an ASSERT, so a refused header stops the row before the empty result is
        // dereferenced. The message shows word0 in hex and the decoder's error text.
        ASSERT_TRUE(header.has_value()) << std::hex << c.word0 << ": " << header.error();
        EXPECT_EQ(header->read, c.read);
        EXPECT_EQ(header->is_long, c.is_long);
        EXPECT_EQ(header->last, c.last);
        EXPECT_EQ(header->tile, c.tile);
        if (c.read) {
            EXPECT_EQ(header->window_address, c.window_address);
        }
        EXPECT_EQ(header->host_offset, c.host_offset);
        EXPECT_EQ(header->bytes, c.bytes);
    }
}

// A pair of header words that decode_host_packet must refuse. The name is printed only if the pair
// decodes after all.
struct BadHeader {
    const char* name;
    std::uint32_t word0;
    std::uint32_t word1;
};

// The test checks only that the header is refused, not the error text. A row passes whatever
// reason the decoder gives.
TEST(TilesHostPacket, MalformedHeadersAreRefused) {
    const BadHeader cases[] = {
        {"bit 31 clear", 0x6C0003FE, 0x11},
        {"bit 28 set", 0xFC0003FE, 0x11},
        {"bit 9 clear on a read", 0xEC0001FE, 0x11},
        {"bit 10 set", 0xEC0007FE, 0x11},
        {"only bit 26 of the last flags", 0xE40003FE, 0x11},
        {"word 1 route bit differs", 0xEC0003FE, 0x80000011},
        {"write with read bits", 0xA0000200, 0x21},
        {"write with a window unit", 0xA0000001, 0x21},
        {"long write of 320 bytes", 0xA0000000, 0x25},
        {"long write of 1024 bytes", 0xA0000000, 0x20},
        {"short write of no bytes", 0x80000000, 0x20},
        {"zero-byte read not last", 0xC000020B, 0},
        {"zero-byte read with a host offset", 0xCC00020B, 0x10},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_host_packet(c.word0, c.word1).has_value()) << c.name;
    }
}

// The owner tile, its two bitmap words, and the tile number xreq_target should return.
struct BitmapCase {
    std::uint32_t owner;
    std::uint32_t word0;
    std::uint32_t word1;
    std::uint32_t target;
};

// Accepted bitmaps must yield exactly the expected target. The last three calls check refusals: a
// bit outside the allowed range, more than one bit, and no bit at all.
TEST(TilesHostPacket, XreqBitmapNamesItsTarget) {
    const BitmapCase cases[] = {{0, 1, 0, 0}, {0, 2, 0, 2}, {1, 4, 0, 65}, {61, 0, 0x200000, 1471}, {4, 1, 0, 4}};
    for (const auto& c : cases) {
        const auto target = qor_sim::xreq_target(c.owner, c.word0, c.word1);
        // A refused valid bitmap stops the row and prints the refusal reason.
        ASSERT_TRUE(target.has_value()) << target.error();
        EXPECT_EQ(*target, c.target);
    }
    EXPECT_FALSE(qor_sim::xreq_target(0, 0x01000000, 0).has_value());  // bits 24-31 of word 0
    EXPECT_FALSE(qor_sim::xreq_target(0, 3, 0).has_value());           // two tiles
    EXPECT_FALSE(qor_sim::xreq_target(0, 0, 0).has_value());           // none
}

}  // namespace
