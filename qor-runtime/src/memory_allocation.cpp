// First-fit placement of the packager's own data in tile memory. The
// occupancy of each tile is rebuilt per call from the schedule's allocations
// (which block their ranges for the whole run) and what the call itself has
// placed so far.
#include <qor/runtime/memory_allocation.hpp>

#include "checked_arithmetic.hpp"
#include "try.hpp"

#include <qor/exchange/host_programs.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/runtime/host_phases.hpp>
#include <qor/runtime/tile_memory_map.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qor_runtime {
namespace {

// Picks addresses in the host window for the packager's runtime data and host packets. It scans
// upward from runtime_host_data_base and accepts the first candidate that meets no blocked range.
// The overlap helpers treat ranges as half-open, and range_is_free checks them against an
// OccupancyMap keyed by physical tile. allocate_low_runtime_range steps by low_range_step and
// checks schedule allocations and caller-reserved ranges. allocate_host_packet_addresses steps by
// packet_step and records each chosen packet, so later transfers avoid earlier ones.
// packed_addresses lays sizes out back to back instead of searching.
constexpr std::uint32_t low_range_step = 32;
constexpr std::uint32_t packet_step = 8;

// A buffer's range, its end saturating at the top of the address space.
AddressRange saturating_range(std::uint32_t start, std::uint32_t size) {
  // The end is computed in 64 bits and clamped. For example, start 0xFFFFFFF0 with size 0x20
  // yields end 0xFFFFFFFF instead of wrapping to 0x10.
  const std::uint64_t end = std::uint64_t{start} + size;
  return {start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()))};
}

AddressRange allocation_range(const qor_compiler::Allocation& allocation) {
  return saturating_range(allocation.address, allocation.size);
}

bool overlaps(AddressRange left, AddressRange right) {
  return ranges_overlap(left.start, left.end, right.start, right.end);
}

}  // namespace

// Alignment must be a power of two. For example, 13 aligned to 8 is (13 + 7) & ~7 = 16. The sum
// wraps when value + alignment - 1 exceeds 32 bits, which checked_align_up tests for first.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

Result<std::uint32_t> checked_align_up(std::uint32_t value, std::uint32_t alignment,
                                       const std::string& overflow_message) {
  // The sum is done in 64 bits so the test itself cannot wrap. For example, 0xFFFFFFF9 with
  // alignment 8 sums to 0x100000000 and is refused.
  if (std::uint64_t{value} + alignment - 1 > std::numeric_limits<std::uint32_t>::max()) {
    return runtime_error(overflow_message);
  }
  return align_up(value, alignment);
}

bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end, std::uint32_t right_start,
                    std::uint32_t right_end) {
  // Ranges are half-open, so [0, 8) and [8, 16) do not overlap. An empty range such as [5, 5)
  // still counts as overlapping any range around it.
  return left_start < right_end && right_start < left_end;
}

bool range_is_free(const OccupancyMap& occupied, std::uint16_t physical_tile, AddressRange candidate) {
  // Needed because ranges_overlap would report an empty candidate inside an occupied range as
  // overlapping.
  if (candidate.start == candidate.end) return true;
  const auto entry = occupied.find(physical_tile);
  if (entry == occupied.end()) return true;
  return std::none_of(entry->second.begin(), entry->second.end(),
                      [&](AddressRange range) { return overlaps(range, candidate); });
}

// Each address is the previous end, aligned up. For example, base 0x100, sizes {12, 8} and
// alignment 8 give addresses 0x100 and 0x110 with end 0x118. With no sizes, end stays at base.
Result<PackedAddresses> packed_addresses(std::uint32_t base, std::span<const std::size_t> sizes,
                                         std::uint32_t alignment) {
  PackedAddresses packed{{}, base};
  for (const std::size_t size : sizes) {
    QOR_ASSIGN_OR_RETURN(const std::uint32_t cursor,
                         checked_align_up(packed.end, alignment, "packed runtime region overflow"));
    packed.addresses.push_back(cursor);
    QOR_ASSIGN_OR_RETURN(const std::uint32_t size32, to_u32(size));
    QOR_ASSIGN_OR_RETURN(packed.end, checked_add(cursor, size32, "packed runtime region overflow"));
  }
  return packed;
}

Result<std::uint32_t> allocate_low_runtime_range(const qor_compiler::Schedule& schedule, std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved) {
  const auto topology = qor_exchange::Topology::m280();
  constexpr const char* overflow = "low runtime allocation overflow";
  // The loop runs while the start is inside the window. A size too large for any start steps
  // through to the error after the loop.
  for (std::uint32_t candidate = runtime_host_data_base; candidate < host_window_end;) {
    QOR_ASSIGN_OR_RETURN(const std::uint32_t end, checked_add(candidate, size, overflow));
    const AddressRange range{candidate, end};
    const bool allocations_pass =
        std::all_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const auto& allocation) {
          const auto physical = topology.physical(allocation.tile);
          if (!physical) return false;  // an untranslatable tile blocks every candidate
          // Allocations block their range for the whole run, but only on the tiles the caller
          // asked about. Allocation tiles are logical and are translated to physical ones first.
          return !physical_tiles.contains(*physical) || !overlaps(allocation_range(allocation), range);
        });
    const bool reserved_pass =
        std::none_of(reserved.begin(), reserved.end(), [&](AddressRange r) { return overlaps(r, range); });
    // A candidate whose end runs past the window is rejected here, and the scan moves on by 32
    // bytes.
    if (end <= host_window_end && allocations_pass && reserved_pass) return candidate;
    QOR_ASSIGN_OR_RETURN(candidate, checked_add(candidate, low_range_step, overflow));
  }
  return runtime_error("no exchange-window range is available for host runtime data");
}

Result<std::vector<std::uint32_t>> allocate_host_packet_addresses(const qor_compiler::Schedule& schedule,
                                                                  std::span<const StaticHostTransfer> transfers,
                                                                  std::span<const std::size_t> sizes) {
  if (transfers.size() != sizes.size()) return runtime_error("host packet transfer and size counts differ");
  const auto topology = qor_exchange::Topology::m280();
  OccupancyMap occupied;
  for (const auto& allocation : schedule.allocations) {
    // Unlike allocate_low_runtime_range, a tile that cannot be translated is an error here.
    QOR_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(allocation.tile));
    occupied[physical].push_back(allocation_range(allocation));
  }
  // Where host input data lands (a staged input's staging range included):
  // packet words there would be overwritten by the data, also when no graph
  // allocation covers the binding.
  for (const auto& transfer : transfers) {
    // Output transfers are not blocked. Their physical_tile is used as is, with no translation.
    if (transfer.direction != HostDirection::ToTile) continue;
    occupied[transfer.physical_tile].push_back(saturating_range(transfer.tile_address, transfer.bytes));
  }

  constexpr const char* overflow = "host packet address overflow";
  std::vector<std::uint32_t> addresses;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto& transfer = transfers[i];
    QOR_ASSIGN_OR_RETURN(const std::uint32_t size, to_u32(sizes[i]));
    QOR_ASSIGN_OR_RETURN(const auto hierarchy, qor_exchange::host_hierarchy(transfer.physical_tile));
    // When the target owns XREQ, the whole packet, bitmap included, lies on one tile.
    const bool target_owns_xreq = hierarchy.xreq_physical_tile == hierarchy.target_physical_tile;

    std::uint32_t candidate = align_up(runtime_host_data_base, packet_step);
    AddressRange owner_range;
    AddressRange target_range;
    for (;;) {
      QOR_ASSIGN_OR_RETURN(const std::uint32_t end, checked_add(candidate, size, overflow));
      if (end > host_window_end) {
        return runtime_error(fmt::format("no host packet range is available on physical tile {} or XREQ owner {}",
                                         transfer.physical_tile, hierarchy.xreq_physical_tile));
      }
      // For candidate c and size S, the bitmap [c, c + xreq_bitmap_bytes) must be free on the XREQ
      // owner. The target words, [c + xreq_bitmap_bytes, c + S) or [c, c + S) on a combined tile,
      // must be free on the target.
      owner_range = {candidate, candidate + xreq_bitmap_bytes};
      target_range = {target_owns_xreq ? candidate : candidate + xreq_bitmap_bytes, end};
      if (range_is_free(occupied, hierarchy.xreq_physical_tile, owner_range) &&
          range_is_free(occupied, hierarchy.target_physical_tile, target_range)) {
        break;
      }
      QOR_ASSIGN_OR_RETURN(candidate, checked_add(candidate, packet_step, overflow));
    }
    // Both ranges are recorded, so the next transfer cannot take them. On a combined tile the two
    // ranges overlap each other, which does no harm.
    occupied[hierarchy.xreq_physical_tile].push_back(owner_range);
    occupied[hierarchy.target_physical_tile].push_back(target_range);
    addresses.push_back(candidate);
  }
  return addresses;
}

}  // namespace qor_runtime
