// The buffers one exchange phase reads and writes. A tile that held a
// tensor when the phase began sends its live copy from an earlier exchange
// phase, else its Home buffer; a tile that received it within the phase sends
// this phase's staging copy. An exchange writes only into this phase's
// staging buffers, never into a Home buffer.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/compiler/model.hpp>

#include "exchange_groups.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace qor_compiler {

// The copies of tensors that exist on tiles: (tensor, logical tile).
using Availability = std::set<std::pair<TensorId, std::uint16_t>>;

// Each lookup takes the first matching allocation in list order.
class StagingLookup {
 public:
  StagingLookup(std::span<const Allocation> allocations, std::size_t phase)
      : allocations_(allocations), phase_(phase) {}

  // The staging buffer this phase fills.
  const Allocation* same_phase(TensorId tensor, std::uint16_t tile) const;
  // A staging copy delivered by an earlier exchange phase and still alive.
  const Allocation* earlier(TensorId tensor, std::uint16_t tile) const;
  const Allocation* home(TensorId tensor, std::uint16_t tile) const;

 private:
  template <class Match>
  const Allocation* first(TensorId tensor, std::uint16_t tile, Match match) const;

  std::span<const Allocation> allocations_;
  std::size_t phase_;
};

// The copies that exist when exchange phase `phase` begins: Home buffers
// whatever their lifetime, and live staging copies of earlier phases.
Availability availability_before(std::span<const Allocation> allocations, std::size_t phase);

std::expected<std::uint32_t, CompileError> source_address(const PendingGroup& group, const StagingLookup& lookup,
                                                          const Availability& available_before);

// One address per destination, in the group's destination order.
std::expected<std::vector<std::uint32_t>, CompileError> destination_addresses(const PendingGroup& group,
                                                                              const StagingLookup& lookup);

}  // namespace qor_compiler
