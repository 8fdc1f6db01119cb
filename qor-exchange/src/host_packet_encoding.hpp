// Header encoding of single host exchange packets, shared by the transfer
// planners and the host tile programs.
#pragma once

#include <qor/exchange/error.hpp>
#include <qor/exchange/host_packets.hpp>

#include <cstdint>
#include <expected>

namespace qor_exchange::detail {

// The largest physical tile id a route word carries.
inline constexpr std::uint16_t max_host_tile = 0xFFF;

// Physical ids above 4095 give HostPacket.
std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);

constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  return std::uint32_t{physical_tile} >> 1 << 16 | (std::uint32_t{physical_tile} & 1u) << 15;
}
constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return (std::uint32_t{physical_tile} & 1u) << 31;
}

// (host_offset >> unit shift) << 4 OR length in units (a 1024-byte packet
// writes 0); HostPacket when it reaches bit 31, which the route bit uses.
std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                HostPacketSize size);

// A read request whose data lands at `tile_address`, inside the window and 32-byte aligned.
std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset, std::uint32_t bytes);

// A write header; the data words follow it from the tile program.
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t host_offset, std::uint32_t bytes);

}  // namespace qor_exchange::detail
