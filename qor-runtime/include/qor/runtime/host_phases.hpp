// Host phase programs: every host transfer is one host phase on every tile.
// The transfer's target and its XREQ owner run host operation programs built
// by the exchange library (and keep packet words in memory); every other tile
// runs the follower block, which only takes part in the barriers.
#pragma once

#include <qor/exchange/host_programs.hpp>
#include <qor/package/application.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/host_layout.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qor_runtime {

// sans 1, sync 1, return: placed once per tile after the exchange plans.
inline constexpr std::array<std::uint32_t, 3> follower_block = {0x40C00001, 0x41800001, 0x43A00000};
inline constexpr std::uint32_t follower_block_bytes = 4 * follower_block.size();

// The XREQ bitmap sits at a transfer's packet address, the target's packet
// words after it (from the address itself on a target that is its own owner).
inline constexpr std::uint32_t xreq_bitmap_bytes = 8;

// One tile's part in one host transfer.
struct HostPhaseInstructions {
  std::vector<std::uint32_t> instructions;
  // The words the tile keeps in memory for the transfer; none for a follower.
  std::optional<std::vector<std::uint32_t>> packet_words;
};

// The target's program for the transfer with its packet words at
// `packet_address`.
Result<qor_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address);

// Whether the tile is the transfer's target or XREQ owner; a target that has
// no host hierarchy leaves every tile inactive.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer);

// The tile's plan and packet words for a transfer whose packet address is
// `packet_address` (the XREQ bitmap there, the target's words 8 bytes on).
Result<HostPhaseInstructions> host_phase_instructions(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                      std::uint32_t packet_address);

// Bytes the allocator reserves for a transfer: the 8-byte XREQ bitmap and
// the target's packet words.
Result<std::size_t> host_packet_size(const StaticHostTransfer& transfer);

// Writes every transfer's plan into the tile's plan region and appends its
// packet segments; the three lists are walked together up to the shortest.
Result<void> append_static_host_packets(qor_package::Application& app, std::vector<qor_package::Segment>& segments,
                                        std::uint16_t physical_tile, std::span<const StaticHostTransfer> transfers,
                                        std::span<const std::uint32_t> plan_addresses,
                                        std::span<const std::uint32_t> packet_addresses,
                                        std::span<std::uint8_t> plan_region);

}  // namespace qor_runtime
