/*
 * Rewrites an already built host test graph in place for the variant tests. It can turn the host
 * input into preloaded initial data, or move the direct graph's single buffer to a fixed address
 * together with every host slice and initial buffer that points into it. It can also add two
 * diagnostic outputs that read the exchange test's source and relay buffers. Each edit first
 * checks that the graph has the shape it expects.
 */
#include <qor/host_e2e/graph_edits.hpp>

#include <qor/exchange/topology.hpp>
#include <qor/host_e2e/graph_parts.hpp>
#include <qor/host_e2e/payload.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qor_host_e2e {
namespace {

using qor_compiler::Allocation;
using qor_compiler::AllocationKind;

// old + (target - origin), or nothing when it leaves the 32-bit address space.
std::optional<std::uint32_t> moved(std::uint32_t old, std::uint32_t origin, std::uint32_t target) {
  // The sum is computed in 64 bits so that neither the subtraction nor the addition can wrap; old
  // 0x1010 with origin 0x1000 and target 0x53000 gives 0x53010.
  const std::int64_t result = std::int64_t{target} + std::int64_t{old} - std::int64_t{origin};
  if (result < 0 || result > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(result);
}

}  // namespace

Outcome<void> convert_to_initialized_exchange(qor_runtime::ExecutableGraph& graph,
                                              std::span<const std::uint8_t> payload) {
  // Only the first input slice's tile address is kept. The input binding is dropped, so the host
  // sends nothing, and the payload's whole words are preloaded at that address instead.
  if (graph.host_inputs.empty() || graph.host_inputs.front().slices.empty()) {
    return fail("the initialized exchange needs the exchange test's host input slice");
  }
  const auto source = graph.host_inputs.front().slices.front();
  graph.host_inputs.clear();
  graph.initial_buffers.push_back({0, source.tile_address, payload_words(payload)});
  return {};
}

Outcome<void> relocate_direct_host_graph(qor_runtime::ExecutableGraph& graph, std::uint32_t address) {
  auto& schedule = graph.schedule;
  // A graph with exchange phases is refused, because only the single-buffer direct graph can be
  // moved.
  if (!schedule.phases.empty()) return fail("QOR_HOST_TEST_ADDRESS requires a direct host graph");
  if (schedule.allocations.size() != 1) {
    return fail(fmt::format("QOR_HOST_TEST_ADDRESS requires one allocation: the graph has {}, expected 1",
                            schedule.allocations.size()));
  }
  auto& buffer = schedule.allocations.front();
  // Every tile address is shifted by the same offset as the buffer, so a slice 16 bytes past the
  // old address ends up 16 bytes past the new one.
  const std::uint32_t origin = buffer.address;
  auto relocate = [&](std::uint32_t& tile_address) -> Outcome<void> {
    const auto result = moved(tile_address, origin, address);
    if (!result) {
      return fail(fmt::format("QOR_HOST_TEST_ADDRESS 0x{:x} moves tile address 0x{:x} outside 32 bits", address,
                              tile_address));
    }
    tile_address = *result;
    return {};
  };
  buffer.address = address;
  for (auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (auto& binding : *bindings) {
      for (auto& slice : binding.slices) {
        if (auto moved_slice = relocate(slice.tile_address); !moved_slice) return moved_slice;
      }
    }
  }
  for (auto& initial : graph.initial_buffers) {
    if (auto moved_buffer = relocate(initial.address); !moved_buffer) return moved_buffer;
  }
  return {};
}

Outcome<void> add_diagnostic_outputs(qor_runtime::ExecutableGraph& graph, std::uint32_t transfer_bytes) {
  const auto& allocations = graph.schedule.allocations;
  const auto source = std::ranges::find_if(allocations, [](const Allocation& a) {
    return a.tile == 0 && a.kind == AllocationKind::Home{};
  });
  const auto relay = std::ranges::find_if(allocations, [](const Allocation& a) {
    return a.tile == 1 && a.kind == AllocationKind::ExchangeStaging{0};
  });
  if (source == allocations.end() || relay == allocations.end()) {
    return fail(
        "the diagnostic outputs need the exchange test's Home buffer on logical tile 0 and its phase-0 staging "
        "buffer on logical tile 1");
  }
  // The outputs bind physical tiles, so logical tiles 0 and 1 are mapped through the M280
  // topology. Each output reads transfer_bytes from the address of the buffer found above.
  const auto topology = qor_exchange::Topology::m280();
  graph.outputs.push_back(binding("diagnostic-source", *topology.physical(0), source->address, transfer_bytes));
  graph.outputs.push_back(binding("diagnostic-relay", *topology.physical(1), relay->address, transfer_bytes));
  return {};
}

}  // namespace qor_host_e2e
