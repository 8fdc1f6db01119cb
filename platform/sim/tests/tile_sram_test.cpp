// Tile SRAM in both of its forms: one reservation for every tile, or each
// tile's window allocated on first touch.
#include "tile_sram.hpp"

#include <gtest/gtest.h>

namespace qor_sim {
namespace {

TEST(TileSram, BothFormsKeepAndClearEveryTile) {
    for (auto reservation : {TileSram::Reservation::one_mapping, TileSram::Reservation::per_tile}) {
        TileSram sram(reservation);
        if (reservation == TileSram::Reservation::one_mapping &&
            sram.reservation() != TileSram::Reservation::one_mapping) {
            continue;  // strict overcommit: the fallback is tested below anyway
        }
        SCOPED_TRACE(reservation == TileSram::Reservation::one_mapping ? "one mapping" : "per tile");
        sram.store32(0, 0x4C000, 0x11111111);
        sram.store32(1471, 0xE7FFC, 0x22222222);
        std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
        sram.write(700, 0x50001, bytes);

        EXPECT_EQ(sram.load32(0, 0x4C000), 0x11111111u);
        EXPECT_EQ(sram.load32(1471, 0xE7FFC), 0x22222222u);
        EXPECT_EQ(sram.load32(1, 0x4C000), 0u) << "tiles are separate";
        EXPECT_EQ(sram.load32(900, 0x60000), 0u) << "untouched tile";
        std::vector<std::uint8_t> back(5);
        sram.read(700, 0x50001, back);
        EXPECT_EQ(back, bytes);

        sram.clear();
        EXPECT_EQ(sram.load32(0, 0x4C000), 0u);
        EXPECT_EQ(sram.load32(1471, 0xE7FFC), 0u);
        sram.read(700, 0x50001, back);
        EXPECT_EQ(back, std::vector<std::uint8_t>(5));
    }
}

TEST(TileSram, WindowBounds) {
    EXPECT_TRUE(TileSram::in_window(0x4C000, 4));
    EXPECT_TRUE(TileSram::in_window(0xE7FFC, 4));
    EXPECT_TRUE(TileSram::in_window(0xE8000, 0));
    EXPECT_FALSE(TileSram::in_window(0xE7FFD, 4));
    EXPECT_FALSE(TileSram::in_window(0x4BFFC, 4));
    EXPECT_FALSE(TileSram::in_window(0x4C000, 0x9C001));
    EXPECT_FALSE(TileSram::in_window(0xFFFFFFFFFFFFFFFFull, 2));
}

}  // namespace
}  // namespace qor_sim
