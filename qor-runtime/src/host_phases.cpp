// The role of a tile in a host transfer decides its plan: combined target
// and XREQ owner, XREQ owner only, target only, or follower. The target
// program is assembled for every role so that its errors surface on every
// tile.
#include <qor/runtime/host_phases.hpp>

#include <qor/runtime/tile_memory_map.hpp>
#include <qor/runtime/tile_segments.hpp>

#include "try.hpp"

namespace qor_runtime {
namespace {

// The bitmap of every target that is its own XREQ owner (bitmap index 0).
constexpr std::array<std::uint32_t, 2> own_xreq_bitmap = {1, 0};
// Any packet address gives the same packet size; this one is 8-aligned.
constexpr std::uint32_t sizing_packet_address = plan_region_base + xreq_bitmap_bytes;

}  // namespace

// Works out what one tile runs and stores for one host transfer, based on whether the tile is the
// transfer's target, its XREQ owner, both, or neither. host_target_program assembles the target
// program for the transfer's direction. host_phase_instructions wraps that program, or an XREQ
// program, or the follower block, for the tile's role. host_packet_size sizes a packet from a
// fixed address. append_static_host_packets writes each transfer's instructions into a plan-region
// buffer and adds any packet words as segments. A packet is an XREQ bitmap of xreq_bitmap_bytes,
// followed by the target's packet words.
Result<qor_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address) {
  auto program = transfer.direction == HostDirection::ToHost
                     ? qor_exchange::assemble_tile_to_host_target_program(
                           transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
                           packet_address, host_command_address)
                     : qor_exchange::assemble_host_to_tile_target_program(
                           transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
                           packet_address);
  if (!program) return std::unexpected(RuntimeError(program.error()));
  return std::move(*program);
}

// The tile is active when it is the transfer's target or its XREQ owner. If the hierarchy cannot
// be resolved, this returns false, so callers treat the transfer like a follower here;
// host_phase_instructions reports that error instead.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = qor_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy &&
         (physical_tile == hierarchy->target_physical_tile || physical_tile == hierarchy->xreq_physical_tile);
}

Result<HostPhaseInstructions> host_phase_instructions(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                      std::uint32_t packet_address) {
  QOR_ASSIGN_OR_RETURN(auto target, host_target_program(transfer, packet_address + xreq_bitmap_bytes));
  QOR_ASSIGN_OR_RETURN(const auto hierarchy, qor_exchange::host_hierarchy(transfer.physical_tile));
  const bool is_target = physical_tile == hierarchy.target_physical_tile;
  const bool is_owner = physical_tile == hierarchy.xreq_physical_tile;

  // Combined role: this tile is its own XREQ owner, so its packet words start at packet_address,
  // with the bitmap that names index 0 followed by the target words.
  if (is_target && is_owner) {
    QOR_ASSIGN_OR_RETURN(auto instructions, qor_exchange::wrap_combined_host_operation(
                                                physical_tile, target.instructions, packet_address));
    std::vector<std::uint32_t> packet_words(own_xreq_bitmap.begin(), own_xreq_bitmap.end());
    packet_words.insert(packet_words.end(), target.packet_words.begin(), target.packet_words.end());
    return HostPhaseInstructions{std::move(instructions), std::move(packet_words)};
  }
  // Owner-only role: the XREQ program's words fill the bitmap part of the packet. The target's
  // words are written by the target tile's own segment.
  if (is_owner) {
    QOR_ASSIGN_OR_RETURN(auto xreq, qor_exchange::assemble_host_xreq_program(transfer.physical_tile, packet_address));
    QOR_ASSIGN_OR_RETURN(auto instructions, qor_exchange::wrap_host_xreq_operation(physical_tile, xreq.instructions));
    return HostPhaseInstructions{std::move(instructions), std::move(xreq.packet_words)};
  }
  // Follower role: the shared follower block, with no packet words, so append_static_host_packets
  // adds no segment for it.
  if (!is_target) {
    return HostPhaseInstructions{{follower_block.begin(), follower_block.end()}, std::nullopt};
  }
  // Target-only role: only the target's words are returned. They belong xreq_bitmap_bytes past
  // packet_address, an offset that append_static_host_packets adds.
  QOR_ASSIGN_OR_RETURN(auto instructions, qor_exchange::wrap_host_target_operation(physical_tile, target.instructions));
  return HostPhaseInstructions{std::move(instructions), std::move(target.packet_words)};
}

// Relies on the target's word count not depending on the packet address. For example, 3 target
// words give xreq_bitmap_bytes + 12 bytes.
Result<std::size_t> host_packet_size(const StaticHostTransfer& transfer) {
  QOR_ASSIGN_OR_RETURN(const auto target, host_target_program(transfer, sizing_packet_address));
  return xreq_bitmap_bytes + 4 * target.packet_words.size();
}

Result<void> append_static_host_packets(qor_package::Application& app, std::vector<qor_package::Segment>& segments,
                                        std::uint16_t physical_tile, std::span<const StaticHostTransfer> transfers,
                                        std::span<const std::uint32_t> plan_addresses,
                                        std::span<const std::uint32_t> packet_addresses,
                                        std::span<std::uint8_t> plan_region) {
  // Extra entries in the longer spans are ignored, so all three spans must be indexed the same
  // way, one entry per transfer.
  const std::size_t count = std::min({transfers.size(), plan_addresses.size(), packet_addresses.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const auto& transfer = transfers[i];
    QOR_ASSIGN_OR_RETURN(const auto hierarchy, qor_exchange::host_hierarchy(transfer.physical_tile));
    QOR_ASSIGN_OR_RETURN(const auto phase, host_phase_instructions(physical_tile, transfer, packet_addresses[i]));
    // Followers write here as well. plan_tile points every follower transfer at the same follower
    // block, so those writes repeat identical bytes.
    QOR_RETURN_IF_ERROR(write_plan_bytes(plan_region, plan_addresses[i], words_to_bytes(phase.instructions)));
    if (!phase.packet_words) continue;

    // Mirrors the target-only branch of host_phase_instructions. Combined and owner-only words
    // start at the packet address itself.
    const bool target_only = physical_tile == hierarchy.target_physical_tile &&
                             hierarchy.xreq_physical_tile != hierarchy.target_physical_tile;
    const std::uint32_t address = packet_addresses[i] + (target_only ? xreq_bitmap_bytes : 0);
    auto bytes = words_to_bytes(*phase.packet_words);
    // The segment's size must fit in 32 bits. A larger byte count returns the to_u32 error.
    QOR_ASSIGN_OR_RETURN(const std::uint32_t size, to_u32(bytes.size()));
    const std::uint64_t blob = app.add_blob(std::move(bytes));
    segments.push_back({address, size, blob, 0, size, packet_segment_flags});
  }
  return {};
}

}  // namespace qor_runtime
