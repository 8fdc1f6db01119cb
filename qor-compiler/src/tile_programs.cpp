// Distributes the lowered exchange epochs over the tiles and resolves the
// buffer addresses of every kernel command, giving each logical tile its
// steps in phase order. Every tile gets one step per epoch, so the k-th
// exchange step of every tile belongs to the same epoch.
#include <qor/compiler/schedule.hpp>
#include <qor/log.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qor_compiler {
namespace {

constexpr const char* log_target = "qor_compiler";

// The command's output goes to the tensor's home buffer on its tile. Each input, in command order,
// reads from the address compute_input_address picks for this phase, and any missing allocation
// fails the command.
std::expected<LoweredTileStep, CompileError> lower_command(const Schedule& schedule, const KernelCommand& command,
                                                           OpId op, std::size_t phase) {
  const auto output = schedule.home_address(command.output, command.tile);
  if (!output) return std::unexpected(output.error());
  std::vector<std::uint32_t> inputs;
  for (const TensorId input : command.inputs) {
    const auto address = schedule.compute_input_address(input, command.tile, phase);
    if (!address) return std::unexpected(address.error());
    inputs.push_back(*address);
  }
  return LoweredComputeCommand{op, phase, *output, std::move(inputs), command.specialization};
}

}  // namespace

// Tiles with no rows in the epoch get a copy of the epoch's idle row, so every tile has a program
// for every epoch.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) return found->second;
  return {idle_row.begin(), idle_row.end()};
}

std::expected<std::uint32_t, CompileError> Schedule::home_address(TensorId tensor, std::uint16_t tile) const {
  // The first home allocation of the tensor on that tile is used, whatever its lifetime.
  const auto found = std::find_if(allocations.begin(), allocations.end(), [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.kind.is_home();
  });
  if (found == allocations.end()) {
    return std::unexpected(
        CompileError::memory(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
  }
  return found->address;
}

std::expected<std::uint32_t, CompileError> Schedule::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                           std::size_t compute_phase) const {
  // A staging copy is used only if its lifetime ends exactly at the compute phase and its kind
  // reports a staging phase. Otherwise the input falls back to the home buffer.
  const auto staging = std::find_if(allocations.begin(), allocations.end(), [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.live_until == compute_phase && a.kind.staging_phase();
  });
  if (staging != allocations.end()) return staging->address;
  return home_address(tensor, tile);
}

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const qor_exchange::Topology& topology) const {
  // Exchange lowering runs first, and its failure fails every tile program.
  const auto exchanges = lower_exchanges(topology);
  if (!exchanges) return std::unexpected(exchanges.error());
  // Lowered phases are keyed by schedule phase index so the per-tile walk below can find them.
  std::map<std::size_t, const LoweredExchangePhase*> by_phase;
  for (const LoweredExchangePhase& lowered : *exchanges) by_phase.emplace(lowered.phase, &lowered);

  std::vector<LoweredTileProgram> programs;
  // Programs are built tile by tile, from 0 up to tile_count, and each walks every phase in order.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::vector<LoweredTileStep> steps;
    for (std::size_t index = 0; index < phases.size(); ++index) {
      if (std::holds_alternative<Phase::Exchange>(phases[index].value)) {
        const auto lowered = by_phase.find(index);
        if (lowered == by_phase.end()) {
          return std::unexpected(CompileError::graph(fmt::format("missing lowered exchange phase {}", index)));
        }
        const auto& epochs = lowered->second->epochs;
        // Adds one step per epoch of the phase. A phase with no epochs adds no step for any tile.
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
          steps.emplace_back(LoweredTileStep::Exchange{index, epoch, epochs[epoch].row_for(tile)});
        }
        continue;
      }
      const auto& compute = std::get<Phase::Compute>(phases[index].value);
      bool has_command = false;
      // A tile may have several commands in one compute phase. Each becomes its own step, in the
      // phase's command order.
      for (const KernelCommand& command : compute.commands) {
        if (command.tile != tile) continue;
        auto step = lower_command(*this, command, compute.op, index);
        if (!step) return std::unexpected(step.error());
        steps.push_back(std::move(*step));
        has_command = true;
      }
      // A tile with no command still gets an idle step, so compute phases give every tile at least
      // one step.
      if (!has_command) steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, index});
    }
    programs.push_back({tile, std::move(steps)});
  }
  QOR_LOG_INFO(log_target, "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace qor_compiler
