// The static packager. Planning fixes every address first (exchange plans,
// host packets, each tile's host plans and completion word, the linked image
// and the control programs) and checks the graph's buffers against them;
// assembly then builds every tile's segments in logical order and the
// package around them.
#include <qor/runtime/package_graph.hpp>

#include "checked_arithmetic.hpp"
#include "try.hpp"

#include <qor/elf/link.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/log.hpp>
#include <qor/runtime/host_layout.hpp>
#include <qor/runtime/host_phases.hpp>
#include <qor/runtime/memory_allocation.hpp>
#include <qor/runtime/static_codegen/emit.hpp>
#include <qor/runtime/tile_memory_map.hpp>
#include <qor/runtime/tile_segments.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <set>
#include <string>

namespace qor_runtime {
namespace {

using qor_compiler::LoweredTileProgram;
using qor_compiler::LoweredTileStep;
using Rows = std::vector<const std::vector<std::uint32_t>*>;

// Builds a package Application from an executable graph and its runtime objects. Every tile shares
// the exchange-plan addresses from plan_region_base. After them come the follower block, that
// tile's host plans, and a 64-aligned completion word. The linked image sits at image_base, and
// each tile's generated program sits at a common program base after it. The plan steps set these
// addresses. check_allocations refuses buffers that meet them, and patch_offsets finds the three
// runtime words each tile's copy of the image has patched. package_graph turns std::bad_alloc into
// an error result.
constexpr std::uint32_t plan_alignment = 8;
constexpr std::uint32_t completion_alignment = 64;
constexpr std::uint32_t completion_word_bytes = 4;
constexpr const char* plan_overflow = "static host plan address overflow";

// The three setzi words of the runtime patched per tile, in patch order.
constexpr std::array<const char*, 3> patch_symbols = {
    "qor_stack_static_program_address", "qor_stack_static_worker_sync_base", "qor_stack_static_completion_address"};

// Where a tile's host plans and completion word lie.
struct TilePlans {
  std::uint16_t physical = 0;
  std::vector<std::uint32_t> plan_addresses;  // one per transfer, inputs first
  // The end of the last host plan, or the exchange plans' end when the tile has no host plans.
  std::uint32_t plan_end = 0;
  // plan_end aligned to completion_alignment. Its 4-byte word is the end of the tile's runtime
  // region.
  std::uint32_t completion_address = 0;
};

// Each program's exchange rows in step order; every program must have as
// many as the first.
Result<std::vector<Rows>> exchange_rows(const std::vector<LoweredTileProgram>& programs) {
  std::vector<Rows> rows;
  for (const auto& program : programs) {
    // The stored pointers point into programs, so the programs must outlive the returned rows. On
    // the first iteration, rows.front() is this tile's own vector.
    Rows& tile_rows = rows.emplace_back();
    for (const auto& step : program.steps) {
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        tile_rows.push_back(&exchange->row);
      }
    }
    if (tile_rows.size() != rows.front().size()) {
      return runtime_error("per-tile programs disagree on exchange launch count");
    }
  }
  return rows;
}

// Plan k is as large as the longest k-th row of any tile.
Result<std::vector<std::size_t>> exchange_plan_sizes(const std::vector<Rows>& rows) {
  // Sizes are in bytes, because every tile's k-th plan shares one address. For example, rows of 3
  // and 5 words on one tile and 4 and 2 on another give sizes {16, 20}.
  const std::size_t steps = rows.empty() ? 0 : rows.front().size();
  std::vector<std::size_t> sizes(steps, 0);
  for (const auto& tile_rows : rows) {
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t words = tile_rows[k]->size();
      if (words > SIZE_MAX / 4) return runtime_error("exchange plan size overflow");
      sizes[k] = std::max(sizes[k], 4 * words);
    }
  }
  return sizes;
}

// Host plans follow the exchange plans: the follower block first (when
// there are transfers), then one plan per transfer the tile takes part in.
Result<TilePlans> plan_tile(std::uint16_t physical, std::uint32_t exchange_plan_end,
                            std::span<const StaticHostTransfer> transfers,
                            std::span<const std::uint32_t> packet_addresses) {
  TilePlans plans{physical, {}, exchange_plan_end, 0};
  // The follower address is worked out even without transfers, but it only takes space when some
  // transfer exists.
  QOR_ASSIGN_OR_RETURN(const std::uint32_t follower,
                       checked_align_up(exchange_plan_end, plan_alignment, plan_overflow));
  std::uint32_t cursor = exchange_plan_end;
  if (!transfers.empty()) {
    QOR_ASSIGN_OR_RETURN(cursor, checked_add(follower, follower_block_bytes, plan_overflow));
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Every transfer gets a plan address on every tile, so that host_calls and
    // append_static_host_packets can index by transfer.
    if (!host_phase_is_active(physical, transfers[i])) {
      plans.plan_addresses.push_back(follower);
      continue;
    }
    QOR_ASSIGN_OR_RETURN(cursor, checked_align_up(cursor, plan_alignment, plan_overflow));
    plans.plan_addresses.push_back(cursor);
    // Built here only for its length. append_static_host_packets rebuilds the same instructions
    // from the same arguments, so the sizes agree.
    QOR_ASSIGN_OR_RETURN(const auto phase, host_phase_instructions(physical, transfers[i], packet_addresses[i]));
    QOR_ASSIGN_OR_RETURN(cursor, checked_add(cursor, std::uint64_t{4} * phase.instructions.size(), plan_overflow));
  }
  plans.plan_end = cursor;
  QOR_ASSIGN_OR_RETURN(plans.completion_address, checked_align_up(cursor, completion_alignment, plan_overflow));
  return plans;
}

// Keeps the fixed runtime entry points plus one qor_stack_ symbol per compute operation used. The
// set removes duplicates and returns the names sorted.
std::vector<std::string> retained_symbols(const std::vector<LoweredTileProgram>& programs) {
  std::set<std::string> names = {"qor_stack_static_worker_barrier", "qor_stack_static_complete",
                                 "qor_stack_static_copy_u32", "qor_stack_static_repeat_call"};
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        names.insert("qor_stack_" + command->specialization.operation);
      }
    }
  }
  return {names.begin(), names.end()};
}

// The tile's calls for the host phases: inputs (with the copy out of the
// staging range on the staged input's own tile), then outputs.
struct HostCalls {
  std::vector<static_codegen::HostPhaseCall> inputs;
  std::vector<static_codegen::HostPhaseCall> outputs;
};

HostCalls host_calls(const TilePlans& plans, const StaticHostLayout& host) {
  HostCalls calls;
  // Plan addresses are indexed like the transfers list in package_graph_steps: inputs first, then
  // outputs offset by host.inputs.size().
  for (std::size_t i = 0; i < host.inputs.size(); ++i) {
    const auto& transfer = host.inputs[i];
    static_codegen::HostPhaseCall call{std::nullopt, plans.plan_addresses[i],
                                       host_phase_is_active(plans.physical, transfer)};
    if (transfer.physical_tile == plans.physical && transfer.copy_destination) {
      // The copy length is in words. For example, a 40-byte input copies 10 words.
      call.copy = static_codegen::HostCopy{transfer.tile_address, *transfer.copy_destination, transfer.bytes / 4};
    }
    calls.inputs.push_back(call);
  }
  for (std::size_t i = 0; i < host.outputs.size(); ++i) {
    const auto& transfer = host.outputs[i];
    calls.outputs.push_back(
        {std::nullopt, plans.plan_addresses[host.inputs.size() + i], host_phase_is_active(plans.physical, transfer)});
  }
  return calls;
}

// A buffer may not meet the code (image and control programs) or its tile's
// plan region, whatever its lifetime.
Result<void> check_allocations(const qor_compiler::Schedule& schedule, const std::vector<TilePlans>& plans,
                               std::uint32_t program_end) {
  // plans is indexed by the allocation's tile number. The code check uses program_end, the largest
  // end over all tiles, for every tile.
  for (const auto& allocation : schedule.allocations) {
    QOR_ASSIGN_OR_RETURN(const std::uint32_t end,
                         checked_add(allocation.address, allocation.size, "allocation address overflow"));
    // A buffer on a tile outside the schedule has no plan region to check
    // against; refused as the topology refuses such a tile.
    if (allocation.tile >= plans.size()) return std::unexpected(qor_exchange::ExchangeError::tile(allocation.tile));
    QOR_ASSIGN_OR_RETURN(const std::uint32_t runtime_end,
                         checked_add(plans[allocation.tile].completion_address, completion_word_bytes,
                                     "static runtime address overflow"));
    if (ranges_overlap(allocation.address, end, image_base, program_end) ||
        ranges_overlap(allocation.address, end, plan_region_base, runtime_end)) {
      return runtime_error(fmt::format("static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}",
                                       plan_region_base, runtime_end, allocation.tensor.value, allocation.tile,
                                       allocation.address, end));
    }
  }
  return {};
}

Result<std::array<std::size_t, 3>> patch_offsets(const qor_elf::LinkedImage& image) {
  std::array<std::size_t, 3> offsets{};
  for (std::size_t i = 0; i < patch_symbols.size(); ++i) {
    QOR_ASSIGN_OR_RETURN(const std::uint32_t address, static_codegen::symbol(image.symbols, patch_symbols[i]));
    if (address < image.base) return runtime_error(fmt::format("{} precedes the linked image", patch_symbols[i]));
    // The offsets are relative to the image base, so they apply unchanged to each tile's copy of
    // the image bytes.
    offsets[i] = address - image.base;
  }
  return offsets;
}

// The tile whose completion word the package exposes: the first device
// output slice's tile, else logical tile 0's.
Result<std::size_t> completion_tile(const ExecutableGraph& graph, const std::vector<TilePlans>& plans) {
  std::optional<std::uint32_t> physical;
  for (const auto& binding : graph.outputs) {
    if (!binding.slices.empty()) {
      // The slice's tile is compared with physical tile numbers below.
      physical = binding.slices.front().tile;
      break;
    }
  }
  if (!physical && !plans.empty()) physical = plans.front().physical;
  if (!physical) return runtime_error("static graph has no tile for diagnostic completion");
  const auto found = std::find_if(plans.begin(), plans.end(),
                                  [&](const TilePlans& tile) { return tile.physical == *physical; });
  if (found == plans.end()) return runtime_error("diagnostic completion tile is outside the schedule");
  // Returns an index into plans, which follows the programs order, not a tile number.
  return static_cast<std::size_t>(found - plans.begin());
}

qor_package::Segment code_segment(qor_package::Application& app, std::uint32_t address,
                                  std::vector<std::uint8_t> bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());  // bounded by the code region
  return {address, size, app.add_blob(std::move(bytes)), 0, size, code_segment_flags};
}

Result<qor_package::Application> package_graph_steps(const ExecutableGraph& graph,
                                                     std::span<const std::vector<std::uint8_t>> objects) {
  // Planning.
  const auto topology = qor_exchange::Topology::m280();
  // Every tile must have a program, so the program order covers the whole topology.
  if (graph.schedule.tile_count != topology.tile_count()) {
    return runtime_error("the direct M280 runtime requires a schedule for every discovered tile");
  }
  QOR_ASSIGN_OR_RETURN(const auto programs, graph.schedule.lower_tile_programs(topology));
  QOR_ASSIGN_OR_RETURN(const auto rows, exchange_rows(programs));
  const std::size_t exchange_launches = rows.empty() ? 0 : rows.front().size();
  QOR_ASSIGN_OR_RETURN(const auto plan_sizes, exchange_plan_sizes(rows));
  QOR_ASSIGN_OR_RETURN(const auto exchange_plans, packed_addresses(plan_region_base, plan_sizes, plan_alignment));

  QOR_ASSIGN_OR_RETURN(const auto host, build_static_host_layout(graph));
  std::vector<StaticHostTransfer> transfers = host.inputs;
  // Inputs come before outputs. host_calls and plan_tile's address list depend on this order.
  transfers.insert(transfers.end(), host.outputs.begin(), host.outputs.end());
  std::vector<std::size_t> packet_sizes;
  for (const auto& transfer : transfers) {
    // Sizes come from the fixed sizing address before any packet is placed.
    QOR_ASSIGN_OR_RETURN(const std::size_t size, host_packet_size(transfer));
    packet_sizes.push_back(size);
  }
  QOR_ASSIGN_OR_RETURN(const auto packet_addresses,
                       allocate_host_packet_addresses(graph.schedule, transfers, packet_sizes));

  std::vector<TilePlans> plans;
  for (const auto& program : programs) {
    QOR_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));
    // Every tile's host plans start after the same exchange-plan end.
    QOR_ASSIGN_OR_RETURN(auto tile_plans, plan_tile(physical, exchange_plans.end, transfers, packet_addresses));
    plans.push_back(std::move(tile_plans));
  }

  const qor_elf::LinkOptions link_options{image_base, "qor_stack_static_start", retained_symbols(programs), {}};
  QOR_ASSIGN_OR_RETURN(const auto image, qor_elf::link(objects, link_options));
  QOR_ASSIGN_OR_RETURN(const std::uint32_t image_end,
                       checked_add(image.base, image.bytes.size(), "linked image address overflow"));
  // All tiles share program_base. Their programs differ only in length, so the code region ends at
  // the longest one.
  QOR_ASSIGN_OR_RETURN(const std::uint32_t program_base,
                       checked_align_up(image_end, plan_alignment, "linked image address overflow"));

  std::vector<std::vector<std::uint8_t>> codes;
  std::uint32_t program_end = program_base;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const HostCalls calls = host_calls(plans[i], host);
    QOR_ASSIGN_OR_RETURN(auto code, static_codegen::emit(programs[i], program_base, image.symbols,
                                                         exchange_plans.addresses, calls.inputs, calls.outputs));
    QOR_ASSIGN_OR_RETURN(const std::uint32_t end,
                         checked_add(program_base, code.size(), "generated tile program address overflow"));
    program_end = std::max(program_end, end);
    codes.push_back(std::move(code));
  }
  // Checked before check_allocations, which relies on program_end as the top of the code.
  if (program_end > code_region_end) return runtime_error("static tile program exceeds the application code region");

  // Runs only after program_end and every tile's completion address are known.
  QOR_RETURN_IF_ERROR(check_allocations(graph.schedule, plans, program_end));
  QOR_ASSIGN_OR_RETURN(const auto offsets, patch_offsets(image));
  const InitialDataMap initial_data = build_initial_data_map(graph.initial_buffers);
  QOR_ASSIGN_OR_RETURN(const std::size_t completion_index, completion_tile(graph, plans));

  // Assembly.
  qor_package::Application app;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const TilePlans& tile = plans[i];
    const std::uint16_t logical = programs[i].tile;
    // Each tile patches its own copy of the image. The second word is the logical tile times 8, so
    // logical tile 3 gets 24.
    std::vector<std::uint8_t> patched = image.bytes;
    QOR_RETURN_IF_ERROR(patch_setzi_immediate(patched, offsets[0], program_base));
    QOR_RETURN_IF_ERROR(patch_setzi_immediate(patched, offsets[1], std::uint32_t{logical} * 8));
    QOR_RETURN_IF_ERROR(patch_setzi_immediate(patched, offsets[2], tile.completion_address));

    std::vector<qor_package::Segment> segments;
    segments.push_back(code_segment(app, image_base, std::move(patched)));
    segments.push_back(code_segment(app, program_base, std::move(codes[i])));
    // The buffer covers plan_region_base to plan_end. A row shorter than its plan's size leaves
    // the rest zero.
    std::vector<std::uint8_t> plan_region(tile.plan_end - plan_region_base, 0);
    for (std::size_t k = 0; k < exchange_launches; ++k) {
      QOR_RETURN_IF_ERROR(write_plan_bytes(plan_region, exchange_plans.addresses[k], words_to_bytes(*rows[i][k])));
    }
    QOR_RETURN_IF_ERROR(append_static_host_packets(app, segments, tile.physical, transfers, tile.plan_addresses,
                                                   packet_addresses, plan_region));
    // The buffer is empty when a tile has neither exchange plans nor host plans.
    if (!plan_region.empty()) segments.push_back(code_segment(app, plan_region_base, std::move(plan_region)));
    QOR_RETURN_IF_ERROR(append_initial_segments(app, segments, graph, initial_data, logical));

    app.tiles.push_back({tile.physical, image_base, 0, tile.completion_address, std::move(segments)});
  }
  // Tiles were built in program order. The package lists them by physical tile instead.
  std::sort(app.tiles.begin(), app.tiles.end(),
            [](const auto& left, const auto& right) { return left.physical_tile < right.physical_tile; });

  app.inputs = graph.host_inputs;
  app.outputs = graph.outputs;
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  const TilePlans& completion = plans[completion_index];
  // Exposes the chosen tile's completion word as a one-element u32 output.
  app.outputs.push_back({"runtime-completion", "u32", {1}, {{completion.physical, completion.completion_address, 0, 4}}});
  app.entry_points.push_back({"graph", 0, 1});
  app.host_exchange = host.protocol;
  // Validation runs after every field is filled in, so any failure stops packaging.
  QOR_RETURN_IF_ERROR(app.validate());

  QOR_LOG_INFO("qor_runtime", "packaged static executable graph", {"tiles", app.tiles.size()},
               {"exchange_launches", exchange_launches}, {"host_inputs", graph.host_inputs.size()},
               {"host_outputs", graph.host_outputs.size()}, {"max_program_bytes", program_end - program_base});
  return app;
}

}  // namespace

Result<qor_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<std::uint8_t>> objects) {
  // Only allocation failure is caught here. Other exceptions propagate to the caller.
  try {
    return package_graph_steps(graph, objects);
  } catch (const std::bad_alloc&) {
    return runtime_error("out of memory while packaging the graph");
  }
}

}  // namespace qor_runtime
