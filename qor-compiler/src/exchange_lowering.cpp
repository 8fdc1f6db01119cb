// Lowers every exchange phase of a schedule into one epoch: its transfer
// groups run in colour slots one after the other, each slot starting a cycle
// past the horizon of the slots before it, and every participating tile's
// rows are joined into one program that ends at the phase's common horizon.
#include "exchange_buffers.hpp"
#include "exchange_groups.hpp"

#include <qor/compiler/schedule.hpp>
#include <qor/exchange/program_builder.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/log.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace qor_compiler {
namespace {

// Every log event this file emits uses this target.
constexpr const char* log_target = "qor_compiler";

// The slots in an order where each only sends copies its sources already hold.
std::expected<std::vector<std::size_t>, CompileError> order_slots(std::span<const PendingGroup> groups,
                                                                  std::span<const std::vector<std::size_t>> slots,
                                                                  Availability available) {
  // The remaining colours start as 0..n-1. Each pass takes the first remaining colour whose groups
  // all find (tensor, source) in available, so among the ready slots the lowest colour runs first.
  std::vector<std::size_t> remaining(slots.size());
  for (std::size_t colour = 0; colour < slots.size(); ++colour) remaining[colour] = colour;
  std::vector<std::size_t> order;
  while (!remaining.empty()) {
    auto ready = std::find_if(remaining.begin(), remaining.end(), [&](std::size_t colour) {
      return std::all_of(slots[colour].begin(), slots[colour].end(), [&](std::size_t group) {
        return available.contains({groups[group].tensor, groups[group].source});
      });
    });
    // No remaining slot can start. Either some source never gets the tensor, or two slots wait on
    // each other, as when tile 1 sends to 2 and 2 sends to 1 while neither holds the tensor. Both
    // cases report this one error.
    if (ready == remaining.end()) {
      return std::unexpected(CompileError::graph("exchange staging dependencies contain a cycle"));
    }
    // Once a slot is placed, each of its destinations holds the tensor. That can make a later slot
    // ready whose source is one of them, such as a relay tile forwarding what it just received.
    for (const std::size_t group : slots[*ready]) {
      for (const std::uint16_t destination : groups[group].destinations) {
        available.emplace(groups[group].tensor, destination);
      }
    }
    // available is a by-value parameter, so these additions never reach the caller's availability.
    order.push_back(*ready);
    remaining.erase(ready);
  }
  return order;
}

// The rows of one group: the source tile's sender row, and receivers[i] for group.destinations[i].
// patch_addresses and append_rows both rely on this index pairing.
struct GroupRows {
  qor_exchange::ExchangeRow sender;
  std::vector<qor_exchange::ExchangeRow> receivers;
};

// Only a lone destination in the phase's first slot goes point-to-point;
// everything later must start past the horizon, which only multicast rows
// can be told.
std::expected<GroupRows, CompileError> plan_rows(const qor_exchange::Topology& topology, const PendingGroup& group,
                                                 std::uint32_t word_count, std::uint32_t schedule_offset) {
  // The point-to-point receiver row is completed with the source's physical tile before use. Each
  // failing step hands its error up unchanged.
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    const auto plan = topology.point_to_point(group.source, group.destinations.front(), word_count);
    if (!plan) return std::unexpected(plan.error());
    const auto source_physical = topology.physical(group.source);
    if (!source_physical) return std::unexpected(source_physical.error());
    const auto receiver = qor_exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return std::unexpected(receiver.error());
    return GroupRows{plan->sender, {*receiver}};
  }
  // The multicast plan takes the slot's start offset and gives one receiver row per destination,
  // paired by index with group.destinations.
  auto plan = topology.multicast(group.source, group.destinations, word_count, schedule_offset);
  if (!plan) return std::unexpected(plan.error());
  return GroupRows{plan->sender, std::move(plan->receivers)};
}

// Writes the source address into the sender row and destinations[i] into receivers[i]. The first
// failure stops patching and is returned.
std::expected<void, CompileError> patch_addresses(GroupRows& rows, std::uint32_t source,
                                                  std::span<const std::uint32_t> destinations) {
  if (auto patched = qor_exchange::patch_sender_address(rows.sender, source); !patched) {
    return std::unexpected(patched.error());
  }
  for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
    if (auto patched = qor_exchange::patch_receiver_address(rows.receivers[i], destinations[i]); !patched) {
      return std::unexpected(patched.error());
    }
  }
  return {};
}

// The cycle at which the group's last event ends, over all its rows.
std::expected<std::uint32_t, CompileError> group_cycles(const GroupRows& rows) {
  auto cycles = qor_exchange::plan_event_cycles(rows.sender);
  if (!cycles) return std::unexpected(cycles.error());
  std::uint32_t latest = *cycles;
  for (const auto& receiver : rows.receivers) {
    cycles = qor_exchange::plan_event_cycles(receiver);
    if (!cycles) return std::unexpected(cycles.error());
    latest = std::max(latest, *cycles);
  }
  return latest;
}

using Builders = std::map<std::uint16_t, qor_exchange::PlanProgramBuilder>;

// std::map::operator[] creates a builder the first time a tile appears, so builders_ holds exactly
// the tiles that send or receive. Rows of later slots follow earlier ones in each builder because
// lower walks the slots in order.
std::expected<void, CompileError> append_rows(Builders& builders, const PendingGroup& group, const GroupRows& rows) {
  if (auto appended = builders[group.source].append_scheduled_row(rows.sender); !appended) {
    return std::unexpected(appended.error());
  }
  for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
    if (auto appended = builders[group.destinations[i]].append_scheduled_row(rows.receivers[i]); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return {};
}

// Lowers one exchange phase. Its builders and horizon accumulate across the phase's slots, and
// lower moves each builder out through finish. Each instance is therefore built and lowered once
// per phase, which is how lower_exchanges uses it.
class PhaseLowering {
 public:
  // The staging lookup and the copies available before the phase are both derived from the
  // schedule's allocations for this phase index.
  PhaseLowering(const Schedule& schedule, const qor_exchange::Topology& topology, std::size_t phase)
      : topology_(topology),
        lookup_(schedule.allocations, phase),
        phase_(phase),
        available_before_(availability_before(schedule.allocations, phase)) {}

  // Validates, groups, builds the conflict graph, colours it, and orders the colours by
  // availability. It then lowers each slot's groups and closes every tile's program at the final
  // horizon.
  std::expected<LoweredExchangePhase, CompileError> lower(std::span<const Transfer> transfers) {
    if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
    const std::vector<PendingGroup> groups = group_transfers(transfers);
    const auto adjacency = conflict_graph(groups);
    const auto slots = colour_slots(groups, adjacency);
    const auto order = order_slots(groups, slots, available_before_);
    if (!order) return std::unexpected(order.error());

    ExchangeCost cost;
    // A phase with at least one slot counts as a single launch however many slots it has. An empty
    // phase costs nothing.
    cost.launches = slots.empty() ? 0 : 1;
    std::vector<LoweredExchangeGroup> lowered;
    for (const std::size_t colour : *order) {
      // The first slot starts at offset 0, and each later slot one cycle past the horizon of
      // everything before it. Example: a first slot ending at 186 puts the next slot at 187.
      const std::uint32_t schedule_offset = horizon_ == 0 ? 0 : horizon_ + 1;
      // The groups of a slot run side by side. slot_horizon collects their latest end and becomes
      // horizon_ only after the whole slot, so all groups of a slot share one offset.
      std::uint32_t slot_horizon = horizon_;
      for (const std::size_t index : slots[colour]) {
        auto group = lower_group(groups[index], schedule_offset, slot_horizon);
        if (!group) return std::unexpected(group.error());
        // lower_group has already checked that bytes is a positive multiple of 4. Two 64-byte
        // groups give 32 payload words.
        cost.payload_words += group->bytes / 4;
        lowered.push_back(std::move(*group));
      }
      horizon_ = slot_horizon;
    }
    cost.estimated_cycles = horizon_;

    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    for (auto& [tile, builder] : builders_) {
      // Every tile's program is finished at the same horizon, so all participants leave the epoch
      // together. Shorter programs are padded, as a lone transfer's sender ending at 156 is padded
      // to 186.
      auto program = std::move(builder).finish(horizon_);
      if (!program) return std::unexpected(program.error());
      tile_rows.emplace(tile, std::move(*program));
    }
    QOR_LOG_DEBUG(log_target, "composed exchange programs", {"horizon", horizon_},
                  {"tile_rows", qor_log::Display{fmt::format("{}", tile_rows)}});

    LoweredExchangePhase result{phase_, {}, cost};
    // All slots of the phase form a single epoch. With no groups, the phase gets no epoch and
    // keeps its zero cost.
    if (!lowered.empty()) result.epochs.push_back({std::move(lowered), std::move(tile_rows), cost});
    return result;
  }

 private:
  std::expected<LoweredExchangeGroup, CompileError> lower_group(const PendingGroup& group,
                                                                std::uint32_t schedule_offset,
                                                                std::uint32_t& slot_horizon) {
    // Rejects zero and non-word sizes before any planning. Example: 64 bytes become 16 words,
    // while 6 bytes is an error.
    if (group.bytes == 0 || group.bytes % 4 != 0) {
      return std::unexpected(
          CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
    }
    const std::uint32_t word_count = group.bytes / 4;
    // The source address is resolved against the copies available before the phase. Destination
    // addresses come back one per destination, in destination order.
    const auto source = source_address(group, lookup_, available_before_);
    if (!source) return std::unexpected(source.error());
    const auto destinations = destination_addresses(group, lookup_);
    if (!destinations) return std::unexpected(destinations.error());

    auto rows = plan_rows(topology_, group, word_count, schedule_offset);
    if (!rows) return std::unexpected(rows.error());
    if (auto patched = patch_addresses(*rows, *source, *destinations); !patched) {
      return std::unexpected(patched.error());
    }
    QOR_LOG_DEBUG(log_target, "lowered multicast rows", {"source", group.source},
                  {"destinations", qor_log::Display{fmt::format("{}", group.destinations)}},
                  {"destination_addresses", qor_log::Display{fmt::format("{}", *destinations)}},
                  {"sender", qor_log::Display{fmt::format("{}", rows->sender)}},
                  {"receivers", qor_log::Display{fmt::format("{}", rows->receivers)}});

    if (auto appended = append_rows(builders_, group, *rows); !appended) return std::unexpected(appended.error());
    const auto cycles = group_cycles(*rows);
    if (!cycles) return std::unexpected(cycles.error());
    // A group may raise the slot's horizon but never lower it.
    slot_horizon = std::max(slot_horizon, *cycles);

    // Every group is reported with absolute addressing, and its reported rows are the patched ones
    // already appended to the builders.
    return LoweredExchangeGroup{group.source,          group.destinations, group.tensor,
                                group.bytes,           ExchangeAddressing::Absolute,
                                rows->sender,          std::move(rows->receivers)};
  }

  const qor_exchange::Topology& topology_;
  StagingLookup lookup_;
  std::size_t phase_;
  Availability available_before_;
  // One program builder per logical tile that sends or receives in this phase.
  Builders builders_;
  // The last event cycle of everything lowered so far in the phase.
  std::uint32_t horizon_ = 0;
};

}  // namespace

// Walks the phases in schedule order, skipping compute phases. Each exchange phase, empty or not,
// yields one LoweredExchangePhase carrying its own index, and the first failing phase aborts the
// whole lowering.
std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const qor_exchange::Topology& topology) const {
  // A topology with fewer tiles than the schedule is refused before any phase is lowered.
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phases[index].value);
    if (exchange == nullptr) continue;
    // A fresh PhaseLowering per phase keeps builders and horizon from carrying over between
    // phases.
    auto phase = PhaseLowering(*this, topology, index).lower(exchange->transfers);
    if (!phase) return std::unexpected(phase.error());
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }
  QOR_LOG_INFO(log_target, "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace qor_compiler
