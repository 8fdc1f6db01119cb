// The transfer groups of one exchange phase and their time slots: transfers
// of one tensor with one size from one tile form a group, groups that share a
// tile role conflict, and a saturation-degree colouring of the conflict graph
// gives each group its slot.
#pragma once

#include <qor/compiler/model.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace qor_compiler {

struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Ascending and distinct once grouping is done.
  std::vector<std::uint16_t> destinations;
};

// Groups in order of first appearance.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// For each group, the indices of the groups it conflicts with.
std::vector<std::set<std::size_t>> conflict_graph(std::span<const PendingGroup> groups);

// One slot per colour, in colour order, each listing its groups by ascending
// index.
std::vector<std::vector<std::size_t>> colour_slots(std::span<const PendingGroup> groups,
                                                   std::span<const std::set<std::size_t>> adjacency);

}  // namespace qor_compiler
