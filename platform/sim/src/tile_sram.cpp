/*
 * Holds every tile's window either in one private anonymous mapping, sliced at fixed per-tile
 * offsets, or in per-tile heap buffers that the first write reaching them creates. Reads through a
 * buffer not yet created give zeros without creating it. One bit per tile page records stores
 * since the last clear: store32 sets it for every word, and write sets it only for the chunks it
 * copies. clear drops the backing memory and empties the bits together, so a page whose bit is
 * clear has not been written since and still reads zero.
 */
#include "tile_sram.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace qor_sim {
namespace {

// 1472 windows of 638,976 bytes each, 940,572,672 bytes in all.
constexpr std::size_t mapping_bytes = std::size_t{tile_count} * sram_size;
// Stores are recorded per 4 KiB page, the usual page size, of which every
// tile's window is a whole number; larger kernel pages only save less.
constexpr std::uint32_t page_bytes = 4096;
// 156 pages per tile, so stored_ holds 1472 × 156 = 229,632 bits.
constexpr std::size_t pages_per_tile = sram_size / page_bytes;
static_assert(sram_size % page_bytes == 0);

bool all_zero(std::span<const std::uint8_t> bytes) {
    // The first byte is zero and every byte equals the next.
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

std::uint8_t* reserve_all_tiles() {
    // MAP_NORESERVE skips reserving swap for the whole range; untouched pages cost nothing and
    // read as zero.
    void* mapping = ::mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A null result makes the constructor fall back to per-tile buffers.
    return mapping == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapping);
}

}  // namespace

TileSram::TileSram(Reservation preferred) : stored_(std::size_t{tile_count} * pages_per_tile) {
    if (preferred == Reservation::one_mapping) mapping_ = reserve_all_tiles();
    // Per-tile mode starts with every window null; stored_ is sized the same in both modes.
    if (!mapping_) per_tile_.resize(tile_count);
}

TileSram::~TileSram() {
    if (mapping_) ::munmap(mapping_, mapping_bytes);
}

bool TileSram::in_window(std::uint64_t address, std::uint64_t length) {
    // length is compared against sram_end - address only once address <= sram_end holds, so the
    // subtraction cannot wrap: at 0xE7FFC a length of 4 passes and 8 fails.
    return address >= sram_base && address <= sram_end && length <= sram_end - address;
}

const std::uint8_t* TileSram::window(std::uint16_t tile) const {
    if (mapping_) return mapping_ + std::size_t{tile} * sram_size;
    return per_tile_[tile].get();
}

std::size_t TileSram::page_bit(std::uint16_t tile, std::uint32_t offset) {
    return std::size_t{tile} * pages_per_tile + offset / page_bytes;
}

std::uint8_t* TileSram::writable_window(std::uint16_t tile) {
    if (mapping_) return mapping_ + std::size_t{tile} * sram_size;
    auto& window = per_tile_[tile];
    if (!window) window = std::make_unique<std::uint8_t[]>(sram_size);  // value-initialised: zeros
    return window.get();
}

std::uint32_t TileSram::load32(std::uint16_t tile, std::uint32_t address) const {
    std::uint32_t value = 0;
    if (const std::uint8_t* base = window(tile)) std::memcpy(&value, base + (address - sram_base), 4);
    return value;
}

void TileSram::store32(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
    std::uint32_t offset = address - sram_base;
    stored_[page_bit(tile, offset)] = true;
    // An unaligned word at offset 0xFFE marks pages 0 and 1. store32 writes even zeros, so its
    // page is always faulted in.
    stored_[page_bit(tile, offset + 3)] = true;  // the same page unless the word is unaligned
    std::memcpy(writable_window(tile) + offset, &value, 4);
}

void TileSram::read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const {
    if (const std::uint8_t* base = window(tile)) {
        std::memcpy(out.data(), base + (address - sram_base), out.size());
    } else {
        std::memset(out.data(), 0, out.size());
    }
}

void TileSram::write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::uint32_t offset = address - sram_base;
    while (!bytes.empty()) {
        // Chunks stop at page boundaries: offset 0xFF0 with 40 bytes splits into 16 bytes, then
        // 24.
        std::size_t length = std::min<std::size_t>(bytes.size(), page_bytes - offset % page_bytes);
        std::span<const std::uint8_t> part = bytes.first(length);
        std::size_t page = page_bit(tile, offset);
        // A zero chunk aimed at a page never stored to is dropped, because that page already reads
        // zero; in per-tile mode this also avoids allocating the window.
        if (stored_[page] || !all_zero(part)) {
            std::memcpy(writable_window(tile) + offset, part.data(), length);
            stored_[page] = true;
        }
        offset += static_cast<std::uint32_t>(length);
        bytes = bytes.subspan(length);
    }
}

void TileSram::clear() {
    if (mapping_) {
        // Private anonymous pages read as zero again once dropped.
        ::madvise(mapping_, mapping_bytes, MADV_DONTNEED);
    } else {
        for (auto& window : per_tile_) window.reset();
    }
    // Clearing the bits lets zero writes be skipped again in every page.
    std::fill(stored_.begin(), stored_.end(), false);
}

}  // namespace qor_sim
