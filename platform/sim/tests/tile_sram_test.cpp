// Tile SRAM in both of its forms: one reservation for every tile, or each
// tile's window allocated on first touch.
#include "tile_sram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace qor_sim {
namespace {

// Both forms, or only the fallback where strict overcommit refuses the one
// mapping.
std::vector<TileSram::Reservation> usable_reservations() {
    // A default-constructed TileSram serves as the probe: per_tile is always tested, and
    // one_mapping joins it only when that probe ended up with it on this host.
    std::vector<TileSram::Reservation> usable{TileSram::Reservation::per_tile};
    if (TileSram().reservation() == TileSram::Reservation::one_mapping) {
        usable.push_back(TileSram::Reservation::one_mapping);
    }
    return usable;
}

// Each form must keep the first tile, the last tile 1471 at the window's last word 0xE7FFC and an
// unaligned five-byte write, while a neighbour and an untouched tile read zero; after clear every
// one of those places reads zero again.
TEST(TileSram, BothFormsKeepAndClearEveryTile) {
    for (auto reservation : usable_reservations()) {
        TileSram sram(reservation);
        // Labels any failure below with the form under test, since the loop runs the same checks
        // up to twice.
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
        // back still holds 1 to 5 here, so reading five zeros proves clear emptied tile 700 rather
        // than the read leaving the buffer as it was.
        sram.read(700, 0x50001, back);
        EXPECT_EQ(back, std::vector<std::uint8_t>(5));
    }
}

// One tile's window as plain stores and copies leave it.
class PlainWindow {
public:
    void store32(std::uint32_t address, std::uint32_t value) { std::memcpy(at(address), &value, 4); }
    void write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        std::ranges::copy(bytes, at(address));
    }
    void clear() { std::ranges::fill(bytes_, 0); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    // Unchecked: the address is taken as an offset from sram_base, so it must lie inside the
    // sram_size bytes from there.
    std::uint8_t* at(std::uint32_t address) { return bytes_.data() + (address - sram_base); }
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(sram_size);
};

// Writes the same steps to the SRAM and to a plain window.
struct Both {
    TileSram& sram;
    PlainWindow& plain;
    std::uint16_t tile;

    // Every step is applied to both sides in the same order, so after the steps the SRAM window
    // must equal the plain bytes.
    void store32(std::uint32_t address, std::uint32_t value) {
        sram.store32(tile, address, value);
        plain.store32(address, value);
    }
    void write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        sram.write(tile, address, bytes);
        plain.write(address, bytes);
    }
    void clear() {
        sram.clear();
        plain.clear();
    }
};

std::vector<std::uint8_t> zeros(std::size_t length) { return std::vector<std::uint8_t>(length); }

// Zeros are not copied onto pages nothing has stored to: each row lands zeros
// where earlier steps left other bytes, or next to them.
struct ZeroWriteCase {
    const char* name;
    std::uint16_t tile;
    std::function<void(Both&)> steps;
};

const ZeroWriteCase zero_write_cases[] = {
    {"zeros over a stored word", 0, [](Both& b) {
         b.store32(0x50004, 0x11111111);
         b.write(0x50000, zeros(64));
     }},
    {"zeros over written bytes, across the next page", 3, [](Both& b) {
         // The 100 bytes of 0x5A cover 0x60010 to 0x60073; the 0x1800 zeros from 0x60000 end at
         // 0x617FF, so they cover those bytes and run on into untouched memory.
         b.write(0x60010, std::vector<std::uint8_t>(100, 0x5A));
         b.write(0x60000, zeros(0x1800));
     }},
    {"zeros from an untouched page into a stored one", 5, [](Both& b) {
         b.store32(0x51000, 0x22222222);
         b.write(0x50F00, zeros(0x200));
     }},
    {"an unaligned store across pages, then zeros over its second page", 7, [](Both& b) {
         // The word covers 0x50FFE to 0x51001: the zeros from 0x51000 replace only its last two
         // bytes, and its first two must survive.
         b.store32(0x50FFE, 0xAABBCCDD);
         b.write(0x51000, zeros(16));
     }},
    {"zeros with one other byte on an untouched page", 11, [](Both& b) {
         auto bytes = zeros(3000);
         // The single 1 sits at 0x5ABB7, the last of 3000 bytes from 0x5A000.
         bytes[2999] = 1;
         b.write(0x5A000, bytes);
     }},
    {"a store after a clear, then zeros over it", 9, [](Both& b) {
         b.store32(0x52000, 1);
         // The clear sits between two stores to the same word, so the later store and the zeros
         // act on the state clear left behind.
         b.clear();
         b.store32(0x52000, 2);
         b.write(0x52000, zeros(4));
     }},
    {"zeros over the window's last word", 1471, [](Both& b) {
         b.store32(0xE7FFC, 0x33333333);
         // The 0x1000 zeros from 0xE7000 end exactly at 0xE8000, covering the stored last word at
         // 0xE7FFC.
         b.write(0xE7000, zeros(0x1000));
     }},
};

// Each form and case gets a fresh SRAM and plain window; the case tile's whole window is read back
// from sram_base and compared byte for byte, and EXPECT_TRUE reports a mismatch without printing
// both windows as EXPECT_EQ would.
TEST(TileSram, ZeroWritesReadAsPlainCopiesLeave) {
    for (auto reservation : usable_reservations()) {
        for (const ZeroWriteCase& c : zero_write_cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (reservation == TileSram::Reservation::one_mapping ? ", one mapping" : ", per tile"));
            TileSram sram(reservation);
            PlainWindow plain;
            Both both{sram, plain, c.tile};
            c.steps(both);
            std::vector<std::uint8_t> window(sram_size);
            sram.read(c.tile, sram_base, window);
            EXPECT_TRUE(window == plain.bytes());
        }
    }
}

// The window runs from 0x4C000 to 0xE8000: a zero-length range at its end is inside, 0xE7FFD plus
// 4 and 0x4C000 plus 0x9C001 each end one byte past it, and the largest 64-bit address with length
// 2, whose end would wrap, is refused.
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
