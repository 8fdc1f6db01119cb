// Tile SRAM of every modelled tile, only the package window 0x4C000 up to
// 0xE8000. One lazily touched anonymous reservation holds all tiles (a default
// run touches a small part of it); where the kernel refuses so large a
// reservation, each tile's window is allocated, zero-filled, on its first
// write instead. Both forms behave the same.
//
// Most of a loaded image is zero padding. A page nothing has stored to since
// the last clear still reads zero, so writing zeros there is skipped rather
// than faulting the page in; a page once stored to takes every write.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qor_sim {

inline constexpr std::uint32_t tile_count = 1472;
inline constexpr std::uint32_t sram_base = 0x4C000;
inline constexpr std::uint32_t sram_end = 0xE8000;
inline constexpr std::uint32_t sram_size = sram_end - sram_base;

class TileSram {
public:
    enum class Reservation { one_mapping, per_tile };

    explicit TileSram(Reservation preferred = Reservation::one_mapping);
    ~TileSram();
    TileSram(const TileSram&) = delete;
    TileSram& operator=(const TileSram&) = delete;

    Reservation reservation() const { return mapping_ ? Reservation::one_mapping : Reservation::per_tile; }

    // True when [address, address + length) lies inside the window.
    static bool in_window(std::uint64_t address, std::uint64_t length);

    // The accessors expect tile < tile_count and a range inside the window
    // (in_window); the callers check both and fault or refuse otherwise.
    std::uint32_t load32(std::uint16_t tile, std::uint32_t address) const;
    void store32(std::uint16_t tile, std::uint32_t address, std::uint32_t value);
    void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
    void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);

    // Every byte of every tile back to zero (device reset).
    void clear();

private:
    const std::uint8_t* window(std::uint16_t tile) const;  // null: never written since the last clear
    std::uint8_t* writable_window(std::uint16_t tile);
    // Bit of the page holding `offset` (from sram_base) in `stored_`.
    static std::size_t page_bit(std::uint16_t tile, std::uint32_t offset);

    std::uint8_t* mapping_ = nullptr;
    std::vector<std::unique_ptr<std::uint8_t[]>> per_tile_;
    std::vector<bool> stored_;  // per tile and page: stored to since the last clear
};

}  // namespace qor_sim
