// Window offsets the device gives a meaning to; every other offset of the
// 0x80000-byte configuration window is plain storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_sim {

inline constexpr std::uint32_t window_bytes = 0x80000;
inline constexpr std::uint32_t last_window_offset = window_bytes - 4;

inline constexpr std::uint32_t ccsr_register = 0x2000;
inline constexpr std::uint32_t ccsr_reset_value = 0x402;
inline constexpr std::uint32_t ccsr_loader_bits = 0x402;  // cleared by the host while it streams

inline constexpr std::uint32_t autoloader_control = 0x2068;
inline constexpr std::uint32_t autoloader_parameter = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t autoloader_busy = 0x100;

inline constexpr std::uint32_t mark_register = 0x302C;
inline constexpr std::uint32_t handshake_register = 0x3030;
inline constexpr std::uint32_t attach_enable_register = 0x3044;
inline constexpr std::uint32_t attach_enable_value = 0x800;

// Exchange-buffer control: instances 0 to 7 at 0x5404 + 0x400 i, 8 to 15 at
// 0x19804 + 0x400 i.
inline constexpr std::uint32_t exchange_buffer_instances = 16;
constexpr std::uint32_t exchange_buffer_register(std::uint32_t instance) {
    return (instance < 8 ? 0x5404 : 0x19804) + 0x400 * instance;
}
inline constexpr std::uint32_t exchange_buffer_primary = 0x2;    // request id 0
inline constexpr std::uint32_t exchange_buffer_parked = 0x7FFFFFA;  // request id 0x3F

// Tile debug blocks: 16 registers per tile from 0x30000, up to tile 5119.
inline constexpr std::uint32_t debug_window = 0x30000;
inline constexpr std::uint32_t debug_block_bytes = 0x40;
inline constexpr std::size_t debug_block_size = 16;  // registers per tile
inline constexpr std::uint32_t debug_tiles = 5120;

}  // namespace qor_sim
