// Cutting a host transfer into packets. A packet never crosses a 4 KiB host
// page; long packets start at 64-byte aligned host offsets; otherwise the
// planner falls back to 32-byte short packets, which keep a host-to-tile
// transfer's tile addresses 32-byte aligned.
#include "host_packet_encoding.hpp"

#include <algorithm>
#include <functional>

namespace qor_exchange {
namespace {

// Packets never span a host page of this size.
constexpr std::uint32_t host_page_bytes = 4096;
constexpr std::uint32_t long_unit = 64;
constexpr std::uint32_t max_short_bytes = 60;
constexpr std::uint32_t fallback_bytes = 32;
constexpr std::uint32_t host_to_tile_long_max = 1024;
// Long tile-to-host packets stop at 256 bytes (64 words), the most one data send can move.
constexpr std::uint32_t tile_to_host_long_max = 256;

// Builds one packet's header from (tile address, host offset, byte count).
using PacketEncoder = std::function<std::expected<HostPacketHeader, ExchangeError>(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes)>;

// Consumes bytes front to back, moving the tile address and host offset together by each chunk's
// size.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes,
                                                                               std::uint32_t long_max_bytes,
                                                                               const PacketEncoder& packet) {
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    // Bytes left before the next page boundary. Example: offset 0xFC0 leaves 4096 - 4032 = 64.
    const std::uint32_t page_bytes = host_page_bytes - (host_offset & (host_page_bytes - 1));
    const std::uint32_t available = std::min(remaining, page_bytes);
    std::uint32_t size = 0;
    // Rounded down to whole 64-byte units and capped at long_max_bytes. Example: 200 bytes
    // host-to-tile at offset 0 give 192 now, and the remaining 8 become a short packet.
    if (host_offset % long_unit == 0 && available >= long_unit) {
      size = std::min(available, long_max_bytes) / long_unit * long_unit;
    } else if (available <= max_short_bytes) {
      size = available;
    } else {
      // Example: 100 bytes at offset 4 give 32, then 32 at offset 36, then a final 36 at offset
      // 68.
      size = fallback_bytes;
    }
    // The encoder's own checks can refuse a chunk, such as a tile address outside the host window;
    // that error is returned as is.
    const auto header = packet(tile_address, host_offset, size);
    if (!header) return std::unexpected(header.error());
    chunks.push_back({tile_address, host_offset, size, *header});
    if (__builtin_add_overflow(tile_address, size, &tile_address) ||
        __builtin_add_overflow(host_offset, size, &host_offset)) {
      return std::unexpected(ExchangeError::host_packet());
    }
    // size never exceeds available, which never exceeds remaining, so this cannot wrap.
    remaining -= size;
  }
  return chunks;
}

}  // namespace

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                              std::uint32_t tile_address,
                                                                              std::uint32_t host_offset,
                                                                              std::uint32_t bytes) {
  // Each chunk size is a multiple of 32 except possibly the last, so a 32-byte-aligned start keeps
  // every chunk's tile address aligned for window_unit.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return plan_host_transfer(tile_address, host_offset, bytes, host_to_tile_long_max,
                            [physical_tile](std::uint32_t address, std::uint32_t offset, std::uint32_t size) {
                              return detail::host_to_tile_packet(physical_tile, address, offset, size);
                            });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                              std::uint32_t tile_address,
                                                                              std::uint32_t host_offset,
                                                                              std::uint32_t bytes) {
  // Only word alignment is needed, because tile_to_host_packet ignores the tile address.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return plan_host_transfer(tile_address, host_offset, bytes, tile_to_host_long_max,
                            [physical_tile](std::uint32_t, std::uint32_t offset, std::uint32_t size) {
                              return detail::tile_to_host_packet(physical_tile, offset, size);
                            });
}

}  // namespace qor_exchange
