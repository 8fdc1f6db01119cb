// Grouping, conflicts and colouring of one exchange phase's transfers. Sets
// here serve membership tests and sizes only; candidates are taken by group
// index and slots by colour, so nothing depends on a set's walking order.
#include "exchange_groups.hpp"

#include <qor/compiler/exchange_lowering.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace qor_compiler {
namespace {

bool contains(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

}  // namespace

// Keys are (destination, tensor), so two transfers of one tensor to one tile are refused even when
// their sources or sizes differ. The first bad transfer in list order decides the error, and an
// empty list passes.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  std::set<std::pair<std::uint16_t, TensorId>> targeted;
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!targeted.emplace(transfer.destination_tile, transfer.tensor).second) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

// Groups conflict when they share a source, when either source is among the other's destinations,
// or when they share a destination. For example, 1→{2,3} and 4→{3} conflict on tile 3, while 1→{2}
// and 4→{5} do not.
bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source || contains(left_destinations, right_source) ||
      contains(right_destinations, left_source)) {
    return true;
  }
  return std::any_of(left_destinations.begin(), left_destinations.end(),
                     [&](std::uint16_t tile) { return contains(right_destinations, tile); });
}

// The key is (source, tensor, bytes), so copies of one tensor from one source with different sizes
// form separate groups. Groups keep the order in which their first transfer appears, and their
// destinations end sorted and free of duplicates.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  for (const Transfer& transfer : transfers) {
    auto same_key = [&](const PendingGroup& group) {
      return group.source == transfer.source_tile && group.tensor == transfer.tensor && group.bytes == transfer.bytes;
    };
    if (auto group = std::find_if(groups.begin(), groups.end(), same_key); group != groups.end()) {
      group->destinations.push_back(transfer.destination_tile);
    } else {
      groups.push_back({transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    }
  }
  for (PendingGroup& group : groups) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

// Builds a symmetric adjacency list; since j > i, no group is its own neighbour.
std::vector<std::set<std::size_t>> conflict_graph(std::span<const PendingGroup> groups) {
  std::vector<std::set<std::size_t>> adjacency(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      if (exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source,
                                   groups[j].destinations)) {
        adjacency[i].insert(j);
        adjacency[j].insert(i);
      }
    }
  }
  return adjacency;
}

// Colours the groups greedily: each round takes the uncoloured group with the greatest key and
// gives it the smallest colour its neighbours lack. There are groups.size() rounds, so each group
// is coloured exactly once, and no groups means no slots.
std::vector<std::vector<std::size_t>> colour_slots(std::span<const PendingGroup> groups,
                                                   std::span<const std::set<std::size_t>> adjacency) {
  std::vector<std::optional<std::size_t>> colours(groups.size());
  // For each group, the distinct colours of its coloured neighbours.
  std::vector<std::set<std::size_t>> neighbour_colours(groups.size());
  // Greater is better: more saturation, then more degree, then the lower
  // source tile, then the lower tensor.
  auto key = [&](std::size_t group) {
    // Subtracting from the maximum reverses the order, so a lower source tile or tensor gives a
    // greater key.
    return std::make_tuple(neighbour_colours[group].size(), adjacency[group].size(),
                           std::numeric_limits<std::uint16_t>::max() - groups[group].source,
                           std::numeric_limits<std::size_t>::max() - groups[group].tensor.value);
  };

  std::size_t slot_count = 0;
  for (std::size_t round = 0; round < groups.size(); ++round) {
    std::optional<std::size_t> best;
    for (std::size_t group = 0; group < groups.size(); ++group) {
      // On equal keys the later group wins.
      if (!colours[group] && (!best || key(group) >= key(*best))) best = group;
    }
    std::size_t colour = 0;
    while (neighbour_colours[*best].contains(colour)) ++colour;
    colours[*best] = colour;
    for (const std::size_t neighbour : adjacency[*best]) neighbour_colours[neighbour].insert(colour);
    // A group only gets colour c when its neighbours already hold every colour below c. So every
    // slot up to slot_count holds at least one group.
    slot_count = std::max(slot_count, colour + 1);
  }

  std::vector<std::vector<std::size_t>> slots(slot_count);
  // Groups are taken by ascending index, so each slot lists its groups in group order.
  for (std::size_t group = 0; group < groups.size(); ++group) slots[*colours[group]].push_back(group);
  return slots;
}

}  // namespace qor_compiler
