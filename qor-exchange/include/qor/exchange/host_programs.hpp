// Host exchange tile programs. Every host transfer has a target tile, which
// owns the data and sends the packet headers (and, to the host, the data),
// and an XREQ owner, which announces the transfer with the target's bit in a
// two-word bitmap. The assemblers return the instruction words of each role
// and the packet words to place in tile memory at the packet address; the
// wrappers bracket a role's operation with the host operation prologue and
// epilogue.
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace qor_exchange {

struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;

  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// The result of every assembler.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;  // for the tile's host phase plan
  std::vector<std::uint32_t> packet_words;  // for tile memory at the packet address

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// The XREQ owner of a target is target AND 0x3D; HostPacket for ids above 4095.
std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile);

// The XREQ owner's operation: send the target's bitmap from the packet
// address (a multiple of 8), return. Packet words: the bitmap.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                          std::uint32_t packet_address);

// The target's operation of a host-to-tile transfer: announce the word count
// in special 0xA6, send every read request, wait with sync 0, return. Packet
// words: the request headers, all but the last with bits 26 and 27 cleared.
std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address);

// The target's operation of a tile-to-host transfer: every write header
// followed by its data, then the zero-byte read naming `command_address`,
// sync 0, return. Packet words: the write headers, then the zero-byte read.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address);

// Brackets an XREQ owner's operation (entry sync 15) run by `physical_tile`.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// Brackets a target's operation (entry sync 7) run by `physical_tile`.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// Brackets the target operation of a tile that is its own XREQ owner: the
// bitmap at `xreq_packet_address` is sent right after the operation's first
// two words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address);

}  // namespace qor_exchange
