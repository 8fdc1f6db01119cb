/*
 * Builds the executable graphs the host transfer test runs on the m280 topology. They cover a host
 * round trip through one tile or through an exchange, a device-to-host read of a preloaded buffer,
 * a transfer over several tiles, and a compute relay across two tiles. Each builder starts from an
 * empty graph and places allocations one at a time, searching for a free region among the
 * allocations already pushed, so the order of pushes decides which regions later searches avoid.
 * Logical tiles are mapped to physical ones through the topology for the host bindings, and
 * failures return as a CompileError.
 */
#include <qor/host_e2e/test_graphs.hpp>

#include <qor/exchange/topology.hpp>
#include <qor/host_e2e/graph_parts.hpp>
#include <qor/host_e2e/payload.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace qor_host_e2e {
namespace {

using qor_compiler::Allocation;
using qor_compiler::AllocationKind;
using qor_compiler::CompileError;
using qor_compiler::MemoryConstraint;
using qor_compiler::Phase;
using qor_compiler::TensorId;
using qor_runtime::ExecutableGraph;

// These are the from and until phases handed to the region search: whole_schedule runs from 0 to
// live_forever, and phase_0_only from 0 to 1.
struct Lifetime {
  std::size_t from;
  std::size_t until;
};
constexpr Lifetime whole_schedule{0, live_forever};
constexpr Lifetime phase_0_only{0, 1};

// A region search against the allocations the builder has made so far.
std::expected<std::uint32_t, CompileError> search(const ExecutableGraph& graph, std::uint16_t tile,
                                                  std::uint32_t size, Lifetime lifetime,
                                                  const MemoryConstraint& window) {
  // Only allocations already pushed into the graph are seen, so each found region must be pushed
  // before the next search on the same tile, or two tensors could get overlapping bytes.
  return qor_compiler::find_free_region(graph.schedule.allocations, tile, size, lifetime.from, lifetime.until,
                                        window);
}

ExecutableGraph empty_graph() {
  ExecutableGraph graph;
  // Every builder starts here with the m280 tile count, then fills in its own allocations, phases
  // and bindings.
  graph.schedule.tile_count = m280_tile_count;
  return graph;
}

// For example, 1 MiB times 4096 is 2^32, one past the 32-bit maximum, so it fails; times 4095
// fits.
std::expected<std::uint32_t, CompileError> checked_product(std::uint32_t bytes, std::uint64_t count) {
  const std::uint64_t product = std::uint64_t{bytes} * count;
  if (product > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CompileError::graph(fmt::format("{} x {} bytes does not fit 32 bits", count, bytes)));
  }
  return static_cast<std::uint32_t>(product);
}

}  // namespace

GraphResult host_exchange_graph(std::uint32_t transfer_bytes, bool exchange, std::uint16_t host_tile,
                                bool remote_d2h, std::uint32_t output_count,
                                std::optional<std::uint32_t> fixed_address) {
  // This is the full graph: every output slice is built and none is merged.
  return host_exchange_graph_head(transfer_bytes, exchange, host_tile, remote_d2h, output_count, fixed_address,
                                  output_count, 0);
}

GraphResult host_exchange_graph_head(std::uint32_t transfer_bytes, bool exchange, std::uint16_t host_tile,
                                     bool remote_d2h, std::uint32_t output_count,
                                     std::optional<std::uint32_t> fixed_address, std::uint32_t built_slices,
                                     std::uint32_t merged_slices) {
  const auto topology = qor_exchange::Topology::m280();
  // host_tile names the source in the direct test and the relay in the remote device-to-host test.
  // The exchange test starts from tile 0 and otherwise relays through tile 1.
  const std::uint16_t relay_tile = remote_d2h ? host_tile : 1;
  const std::uint16_t source_tile = exchange ? 0 : host_tile;
  const Lifetime source_lifetime = exchange ? phase_0_only : whole_schedule;
  // The input holds output_count slices of transfer_bytes each.
  const auto input_size = checked_product(transfer_bytes, output_count);
  if (!input_size) return std::unexpected(input_size.error());

  auto graph = empty_graph();
  std::uint32_t source_address = 0;
  // Only the direct test uses a fixed address, and it skips the search. Its end must fit 32 bits,
  // so 0xFFFFFF00 plus 0x200 bytes fails.
  if (!exchange && fixed_address) {
    if (std::uint64_t{*fixed_address} + *input_size > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CompileError::memory("allocation address overflow"));
    }
    source_address = *fixed_address;
  } else {
    const auto found = search(graph, source_tile, *input_size, source_lifetime, host_window);
    if (!found) return std::unexpected(found.error());
    source_address = *found;
  }
  // The source is pushed before the staging searches, so the return region on tile 0 avoids it.
  graph.schedule.allocations.push_back({TensorId{0}, source_tile, source_address, *input_size, source_lifetime.from,
                                        source_lifetime.until, AllocationKind::Home{}});
  std::uint32_t output_address = source_address;
  std::uint16_t output_tile = source_tile;

  if (exchange) {
    const AllocationKind staging = AllocationKind::ExchangeStaging{0};
    const auto relay_address = search(graph, relay_tile, transfer_bytes, phase_0_only, exchange_window);
    if (!relay_address) return std::unexpected(relay_address.error());
    graph.schedule.allocations.push_back(
        {TensorId{0}, relay_tile, *relay_address, transfer_bytes, phase_0_only.from, phase_0_only.until, staging});
    // The exchange phase sends transfer_bytes of tensor 0 from tile 0 to the relay.
    Phase::Exchange phase{{{0, relay_tile, TensorId{0}, transfer_bytes}}};
    // The remote test reads the output from the relay's staging copy; otherwise the data is sent
    // back to tile 0 and read there.
    if (remote_d2h) {
      output_address = *relay_address;
      output_tile = relay_tile;
    } else {
      const auto return_address = search(graph, 0, transfer_bytes, phase_0_only, exchange_window);
      if (!return_address) return std::unexpected(return_address.error());
      graph.schedule.allocations.push_back(
          {TensorId{0}, 0, *return_address, transfer_bytes, phase_0_only.from, phase_0_only.until, staging});
      // The lowering orders the return behind the arrival at the relay.
      phase.transfers.push_back({relay_tile, 0, TensorId{0}, transfer_bytes});
      output_address = *return_address;
    }
    graph.schedule.phases.push_back(std::move(phase));
  }

  const auto source_physical = topology.physical(source_tile);
  if (!source_physical) return std::unexpected(CompileError(source_physical.error()));
  const auto output_physical = topology.physical(output_tile);
  if (!output_physical) return std::unexpected(CompileError(output_physical.error()));
  graph.host_inputs.push_back(binding("input", *source_physical, source_address, *input_size));
  // The slice counts are clamped, built to output_count and merged to built, so built_slices 5 and
  // merged_slices 7 with 3 outputs give 3 and 3.
  const std::uint32_t built = std::min(built_slices, output_count);
  auto output = repeated_binding("output", *output_physical, output_address, transfer_bytes, built,
                                 std::min(merged_slices, built));
  // The output shape covers the whole input even when fewer slices are built.
  output.shape = {*input_size};
  graph.host_outputs.push_back(std::move(output));
  return graph;
}

GraphResult d2h_only_graph(std::uint32_t transfer_bytes, std::uint16_t tile, std::span<const std::uint8_t> payload) {
  const auto physical = qor_exchange::Topology::m280().physical(tile);
  if (!physical) return std::unexpected(CompileError(physical.error()));
  auto graph = empty_graph();
  // One region at d2h_only_address is preloaded with the payload's words and read back; no phases
  // are pushed.
  graph.schedule.allocations.push_back(home(TensorId{0}, tile, d2h_only_address, transfer_bytes));
  graph.initial_buffers.push_back({tile, d2h_only_address, payload_words(payload)});
  graph.host_outputs.push_back(binding("output", *physical, d2h_only_address, transfer_bytes));
  return graph;
}

// For example, tiles 3, 5, 3 give 2 distinct of 3 listed and fail.
Outcome<void> require_distinct_tiles(std::span<const std::uint16_t> tiles) {
  const std::set<std::uint16_t> distinct(tiles.begin(), tiles.end());
  if (distinct.size() != tiles.size()) {
    return fail(fmt::format("QOR_HOST_TEST_TILES must not contain duplicates: {} distinct of {} listed",
                            distinct.size(), tiles.size()));
  }
  return {};
}

GraphResult multi_tile_host_graph(std::uint32_t transfer_bytes, std::span<const std::uint16_t> tiles) {
  // An empty tile list fails before any search.
  if (tiles.empty()) return std::unexpected(CompileError::graph("the several-tiles test needs at least one tile"));
  const auto total = checked_product(transfer_bytes, tiles.size());
  if (!total) return std::unexpected(total.error());
  const auto topology = qor_exchange::Topology::m280();
  auto graph = empty_graph();
  qor_package::Binding input{"input", "u8", {*total}, {}};
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto address = search(graph, tiles[i], transfer_bytes, whole_schedule, host_window);
    if (!address) return std::unexpected(address.error());
    graph.schedule.allocations.push_back(home(TensorId{i}, tiles[i], *address, transfer_bytes));
    const auto physical = topology.physical(tiles[i]);
    if (!physical) return std::unexpected(CompileError(physical.error()));
    // Slice i sits at host offset i times transfer_bytes: for tiles 7 and 9 with 16 bytes, the
    // offsets are 0 and 16 in a 32-byte input.
    input.slices.push_back({*physical, *address, std::uint64_t{i} * transfer_bytes, transfer_bytes});
  }
  // The output copies the input's slices, so the host reads each tile back from where it wrote.
  auto output = input;
  output.name = "output";
  graph.host_inputs.push_back(std::move(input));
  graph.host_outputs.push_back(std::move(output));
  return graph;
}

GraphResult host_compute_relay_graph() {
  // The two tiles and the one-word size are fixed, and the result moves from the first tile to the
  // second between two additions.
  constexpr std::uint16_t first_tile = 1471;
  constexpr std::uint16_t second_tile = 274;
  constexpr std::uint32_t word = 4;
  const TensorId input{0};
  const TensorId first_result{1};
  const TensorId final_result{2};
  const auto topology = qor_exchange::Topology::m280();
  auto graph = empty_graph();
  auto& allocations = graph.schedule.allocations;

  const auto input_address = search(graph, first_tile, word, whole_schedule, host_window);
  if (!input_address) return std::unexpected(input_address.error());
  allocations.push_back(home(input, first_tile, *input_address, word));
  const auto first_result_address = search(graph, first_tile, word, whole_schedule, data_window);
  if (!first_result_address) return std::unexpected(first_result_address.error());
  allocations.push_back(home(first_result, first_tile, *first_result_address, word));
  // The staging copy lives until phase 2, the compute phase that reads it.
  const auto staging_address = search(graph, second_tile, word, {1, 2}, exchange_window);
  if (!staging_address) return std::unexpected(staging_address.error());
  allocations.push_back(
      {first_result, second_tile, *staging_address, word, 1, 2, AllocationKind::ExchangeStaging{1}});
  const auto final_result_address = search(graph, second_tile, word, whole_schedule, data_window);
  if (!final_result_address) return std::unexpected(final_result_address.error());
  allocations.push_back(home(final_result, second_tile, *final_result_address, word));

  // Phases run in order: an add on the first tile, the exchange of first_result into the second
  // tile's staging copy, then an add on the second tile. This is why the staging copy spans phases
  // 1 to 2.
  graph.schedule.phases.push_back(
      Phase::Compute{qor_compiler::OpId{0}, {add_u32(first_tile, first_result, input, "before-exchange")}});
  graph.schedule.phases.push_back(Phase::Exchange{{{first_tile, second_tile, first_result, word}}});
  graph.schedule.phases.push_back(
      Phase::Compute{qor_compiler::OpId{1}, {add_u32(second_tile, final_result, first_result, "after-exchange")}});

  const auto input_physical = topology.physical(first_tile);
  const auto output_physical = topology.physical(second_tile);
  // The host writes the input on the first tile and reads final_result from the second.
  graph.host_inputs.push_back(binding("input", *input_physical, *input_address, word));
  graph.host_outputs.push_back(binding("output", *output_physical, *final_result_address, word));
  return graph;
}

}  // namespace qor_host_e2e
