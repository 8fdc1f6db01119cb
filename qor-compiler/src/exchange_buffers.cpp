/*
 * Resolves the SRAM addresses one exchange phase reads from and writes to. StagingLookup scans the
 * allocation list for a tensor on a tile and takes the first match in list order.
 * availability_before records which (tensor, tile) copies exist as the phase begins.
 * source_address uses that record to choose between an earlier staging copy, the Home buffer and
 * this phase's staging buffer, while destination_addresses requires this phase's staging buffer on
 * every destination. A missing buffer becomes a Memory error that names the tensor and the tile.
 */
#include "exchange_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qor_compiler {
namespace {

// True only for a staging buffer filled in a strictly earlier phase whose range [live_from,
// live_until) contains `phase`. A copy filled in phase 2 and live in [2, 5) counts for phases 3
// and 4, but not for 2 or 5. Home buffers have no staging phase, so they never count.
bool is_earlier_live_copy(const Allocation& allocation, std::size_t phase) {
  const auto filled_in = allocation.kind.staging_phase();
  return filled_in && *filled_in < phase && allocation.live_from <= phase && phase < allocation.live_until;
}

}  // namespace

template <class Match>
const Allocation* StagingLookup::first(TensorId tensor, std::uint16_t tile, Match match) const {
  auto found = std::find_if(allocations_.begin(), allocations_.end(), [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && match(a);
  });
  return found == allocations_.end() ? nullptr : &*found;
}

const Allocation* StagingLookup::same_phase(TensorId tensor, std::uint16_t tile) const {
  // Comparing the optional with phase_ is false for Home, which has no staging phase.
  return first(tensor, tile, [&](const Allocation& a) { return a.kind.staging_phase() == phase_; });
}

const Allocation* StagingLookup::earlier(TensorId tensor, std::uint16_t tile) const {
  return first(tensor, tile, [&](const Allocation& a) { return is_earlier_live_copy(a, phase_); });
}

const Allocation* StagingLookup::home(TensorId tensor, std::uint16_t tile) const {
  return first(tensor, tile, [](const Allocation& a) { return a.kind.is_home(); });
}

// Home buffers count whatever their lifetime, and staging copies count only while live and from an
// earlier phase.
Availability availability_before(std::span<const Allocation> allocations, std::size_t phase) {
  Availability available;
  for (const Allocation& allocation : allocations) {
    if (allocation.kind.is_home() || is_earlier_live_copy(allocation, phase)) {
      available.emplace(allocation.tensor, allocation.tile);
    }
  }
  return available;
}

std::expected<std::uint32_t, CompileError> source_address(const PendingGroup& group, const StagingLookup& lookup,
                                                          const Availability& available_before) {
  const Allocation* earlier = lookup.earlier(group.tensor, group.source);
  const Allocation* home = lookup.home(group.tensor, group.source);
  const Allocation* same_phase = lookup.same_phase(group.tensor, group.source);
  const bool held_before = available_before.contains({group.tensor, group.source});
  // A tile that held the tensor before the phase sends its earlier copy, else its Home buffer,
  // else this phase's copy. A tile that received the tensor within the phase tries this phase's
  // copy first. The first non-null entry wins.
  const auto preference = held_before ? std::array{earlier, home, same_phase} : std::array{same_phase, earlier, home};
  for (const Allocation* allocation : preference) {
    if (allocation != nullptr) return allocation->address;
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source)));
}

// Fails on the first destination that lacks this phase's staging buffer, so no partial list is
// returned.
std::expected<std::vector<std::uint32_t>, CompileError> destination_addresses(const PendingGroup& group,
                                                                              const StagingLookup& lookup) {
  std::vector<std::uint32_t> addresses;
  for (const std::uint16_t destination : group.destinations) {
    const Allocation* staging = lookup.same_phase(group.tensor, destination);
    if (staging == nullptr) {
      return std::unexpected(CompileError::memory(
          fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value, destination)));
    }
    addresses.push_back(staging->address);
  }
  return addresses;
}

}  // namespace qor_compiler
