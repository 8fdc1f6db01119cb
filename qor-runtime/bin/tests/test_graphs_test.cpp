/*
 * Checks the graph builders for the host end-to-end runs by building each graph and comparing its
 * allocations, phases and host bindings with literal values. Allocations and transfers name
 * logical tiles, while bindings name physical tiles, which are looked up through the m280
 * topology. Buffers placed by the search sit at the top of a window that ends at 0x54000, while
 * fixed addresses are taken as given. The refusals are checked as exact `CompileError` or
 * `ExchangeError` values. The graph parts `home` and `add_u32` build the expected values.
 */
#include <qor/host_e2e/test_graphs.hpp>

#include <qor/exchange/topology.hpp>
#include <qor/host_e2e/graph_parts.hpp>

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using qor_compiler::Allocation;
using qor_compiler::AllocationKind;
using qor_compiler::CompileError;
using qor_compiler::Phase;
using qor_compiler::TensorId;
using qor_compiler::Transfer;
using qor_package::Binding;
using qor_package::RegionSlice;

// The staging kind shared by the expected allocations of the exchange and remote read-back graphs.
const AllocationKind staging_0 = AllocationKind::ExchangeStaging{0};

// Dereferences the topology's answer without a check, so it is only called with tiles inside the
// topology's 1472.
std::uint16_t physical(std::uint16_t logical) { return *qor_exchange::Topology::m280().physical(logical); }

// If the schedule has no phase, at(0) throws, and if the phase is not an exchange, std::get
// throws. Either way the test fails with an exception instead of reading a wrong phase.
const Phase::Exchange& only_exchange(const qor_runtime::ExecutableGraph& graph) {
  EXPECT_EQ(graph.schedule.phases.size(), 1u);
  return std::get<Phase::Exchange>(graph.schedule.phases.at(0).value);
}

// 64 bytes are placed at 0x54000 - 0x40 = 0x53FC0. Input and output bind the same slice, and there
// are no phases, preloads or graph outputs.
TEST(HostExchangeGraph, DirectBufferSitsAtTheTopOfTheHostWindow) {
  const auto graph = host_exchange_graph(64, false, 0, false, 1, std::nullopt);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.tile_count, 1472);
  EXPECT_TRUE(graph->schedule.phases.empty());
  EXPECT_EQ(graph->schedule.allocations, (std::vector<Allocation>{home(TensorId{0}, 0, 0x53FC0, 64)}));
  EXPECT_EQ(graph->host_inputs, (std::vector<Binding>{{"input", "u8", {64}, {{0, 0x53FC0, 0, 64}}}}));
  EXPECT_EQ(graph->host_outputs, (std::vector<Binding>{{"output", "u8", {64}, {{0, 0x53FC0, 0, 64}}}}));
  EXPECT_TRUE(graph->initial_buffers.empty());
  EXPECT_TRUE(graph->outputs.empty());
}

// Three slices of 64 make a buffer of 192 bytes at 0x54000 - 0xC0 = 0x53F40. The input is written
// as one slice, and the output is read back as three slices at 0x53F40, 0x53F80 and 0x53FC0 with
// host offsets 0, 64 and 128.
TEST(HostExchangeGraph, DirectWithThreeSlicesReadsTheBufferInParts) {
  const auto graph = host_exchange_graph(64, false, 7, false, 3, std::nullopt);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  const std::uint16_t tile = physical(7);
  EXPECT_EQ(graph->schedule.allocations, (std::vector<Allocation>{home(TensorId{0}, 7, 0x53F40, 192)}));
  EXPECT_EQ(graph->host_inputs, (std::vector<Binding>{{"input", "u8", {192}, {{tile, 0x53F40, 0, 192}}}}));
  EXPECT_EQ(graph->host_outputs,
            (std::vector<Binding>{
                {"output", "u8", {192}, {{tile, 0x53F40, 0, 64}, {tile, 0x53F80, 64, 64}, {tile, 0x53FC0, 128, 64}}}}));
}

// A stand-in for a run with many slices: everything but the later slices is
// the whole graph's.
TEST(HostExchangeGraph, HeadKeepsTheWholeBufferAndTheFirstSlices) {
  // With a fixed address of 0x60000, a head keeping one slice matches the whole graph except for
  // the trailing output slices. Keeping 4 of 3 slices gives the whole output.
  const auto whole = host_exchange_graph(64, false, 7, false, 3, 0x60000);
  const auto head = host_exchange_graph_head(64, false, 7, false, 3, 0x60000, 1, 0);
  ASSERT_TRUE(whole.has_value() && head.has_value());
  EXPECT_EQ(head->schedule, whole->schedule);
  EXPECT_EQ(head->host_inputs, whole->host_inputs);
  auto first_slice_only = whole->host_outputs;
  first_slice_only.at(0).slices.resize(1);
  EXPECT_EQ(head->host_outputs, first_slice_only);
  EXPECT_EQ(host_exchange_graph_head(64, false, 7, false, 3, 0x60000, 4, 0)->host_outputs, whole->host_outputs);
}

// Merged slices leave the bytes after them where the whole graph has them.
TEST(HostExchangeGraph, HeadMergesItsFirstSlicesIntoOneOverTheirBytes) {
  // Traced from the expected output, which keeps three of four slices and merges two: the first
  // two become one 128-byte slice at 0x60000, the third stays at 0x60080 with offset 128, and the
  // fourth is dropped. The buffer stays 256 bytes.
  const auto head = host_exchange_graph_head(64, false, 7, false, 4, 0x60000, 3, 2);
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  const std::uint16_t tile = physical(7);
  EXPECT_EQ(head->host_outputs,
            (std::vector<Binding>{{"output", "u8", {256}, {{tile, 0x60000, 0, 128}, {tile, 0x60080, 128, 64}}}}));
}

TEST(HostExchangeGraph, DirectAtAFixedAddressSkipsTheSearch) {
  // Unchecked against the window: the packager judges the address.
  const auto graph = host_exchange_graph(64, false, 0, false, 2, 0x60000);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations.at(0).address, 0x60000u);
  EXPECT_EQ(graph->host_outputs.at(0).slices.at(1).tile_address, 0x60040u);
  // 0xFFFFFFE0 + 64 = 0x100000020 does not fit in 32 bits, so the builder refuses it instead of
  // wrapping.
  EXPECT_EQ(host_exchange_graph(64, false, 0, false, 1, 0xFFFFFFE0).error(),
            CompileError::memory("allocation address overflow"));
}

// The input lands in the home buffer on tile 0 and travels to staging on tile 1 at 0x57FC0 and
// back. The output is read from tile 0's staging copy, not from the home buffer.
TEST(HostExchangeGraph, ExchangeGoesToTileOneAndBack) {
  const auto graph = host_exchange_graph(64, true, 0, false, 1, 0x60000);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations,
            (std::vector<Allocation>{{TensorId{0}, 0, 0x53FC0, 64, 0, 1, AllocationKind::Home{}},
                                     {TensorId{0}, 1, 0x57FC0, 64, 0, 1, staging_0},
                                     {TensorId{0}, 0, 0x57FC0, 64, 0, 1, staging_0}}));
  EXPECT_EQ(only_exchange(*graph).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{0}, 64}, {1, 0, TensorId{0}, 64}}));
  EXPECT_EQ(graph->host_inputs, (std::vector<Binding>{{"input", "u8", {64}, {{0, 0x53FC0, 0, 64}}}}));
  EXPECT_EQ(graph->host_outputs, (std::vector<Binding>{{"output", "u8", {64}, {{0, 0x57FC0, 0, 64}}}}));
}

// There is a single transfer out to tile 5 and none back, so the output binding reads the staging
// buffer on tile 5's physical tile.
TEST(HostExchangeGraph, RemoteReadBackStopsAtTheRelayTile) {
  const auto graph = host_exchange_graph(64, true, 5, true, 1, std::nullopt);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations,
            (std::vector<Allocation>{{TensorId{0}, 0, 0x53FC0, 64, 0, 1, AllocationKind::Home{}},
                                     {TensorId{0}, 5, 0x57FC0, 64, 0, 1, staging_0}}));
  EXPECT_EQ(only_exchange(*graph).transfers, (std::vector<Transfer>{{0, 5, TensorId{0}, 64}}));
  EXPECT_EQ(graph->host_outputs,
            (std::vector<Binding>{{"output", "u8", {64}, {{physical(5), 0x57FC0, 0, 64}}}}));
}

// Logical tile 1 is physical tile 2: the allocation keeps the logical number, and the binding the
// physical one.
TEST(HostExchangeGraph, BindingsNamePhysicalTiles) {
  const auto graph = host_exchange_graph(64, false, 1, false, 1, std::nullopt);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations.at(0).tile, 1);
  EXPECT_EQ(graph->host_inputs.at(0).slices.at(0).tile, 2u);
}

// Every builder is called while the array is built, and the loop then requires an error equal to
// the expected one. 1472 and 1500 lie outside tiles 0 to 1471. Sizes of 0, 0x4020, and 0x4001 on a
// listed tile are refused as allocation constraints.
TEST(TestGraphs, RefusalsOfTheSearchAndTheTopology) {
  const std::vector<std::uint16_t> outside{3, 1472};
  const std::vector<std::uint16_t> one_tile{3};
  struct Case {
    const char* label;
    GraphResult result;
    CompileError expected;
  };
  const Case cases[] = {
      {"zero bytes", host_exchange_graph(0, false, 0, false, 1, std::nullopt),
       CompileError::memory("invalid allocation constraint")},
      {"larger than the host window", host_exchange_graph(0x4020, false, 0, false, 1, std::nullopt),
       CompileError::memory("invalid allocation constraint")},
      {"tile outside the topology", host_exchange_graph(64, false, 1472, false, 1, std::nullopt),
       qor_exchange::ExchangeError::tile(1472)},
      {"relay outside the topology", host_exchange_graph(64, true, 1500, true, 1, std::nullopt),
       qor_exchange::ExchangeError::tile(1500)},
      {"device to host only outside", d2h_only_graph(64, 1472, {}), qor_exchange::ExchangeError::tile(1472)},
      {"listed tile outside", multi_tile_host_graph(64, outside), qor_exchange::ExchangeError::tile(1472)},
      {"listed buffer too large", multi_tile_host_graph(0x4001, one_tile),
       CompileError::memory("invalid allocation constraint")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.label;
    EXPECT_EQ(c.result.error(), c.expected) << c.label << ": " << c.result.error().debug();
  }
}

// Six bytes are preloaded as whole 32-bit words only: bytes 01 to 04 form the little-endian word
// 0x04030201, and 05 and 06 make no whole word, so they are not preloaded. The buffer still spans
// 6 bytes at 0x53000, and there is no host input.
TEST(DeviceToHostOnlyGraph, PreloadsTheWholeWordsAtTheFixedAddress) {
  const std::vector<std::uint8_t> payload{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const auto graph = d2h_only_graph(6, 9, payload);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations, (std::vector<Allocation>{home(TensorId{0}, 9, 0x53000, 6)}));
  EXPECT_EQ(graph->initial_buffers, (std::vector<qor_runtime::InitialBuffer>{{9, 0x53000, {0x04030201}}}));
  EXPECT_TRUE(graph->host_inputs.empty());
  EXPECT_EQ(graph->host_outputs, (std::vector<Binding>{{"output", "u8", {6}, {{physical(9), 0x53000, 0, 6}}}}));
}

// Tiles {3, 1} get tensors 0 and 1 in that order, each at 0x54000 - 32 = 0x53FE0. One 64-byte
// binding covers both, at host offsets 0 and 32, and input and output differ only in name.
TEST(MultiTileHostGraph, OneBufferPerListedTileInListOrder) {
  const std::vector<std::uint16_t> tiles{3, 1};
  const auto graph = multi_tile_host_graph(32, tiles);
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations,
            (std::vector<Allocation>{home(TensorId{0}, 3, 0x53FE0, 32), home(TensorId{1}, 1, 0x53FE0, 32)}));
  const Binding input{"input", "u8", {64}, {{physical(3), 0x53FE0, 0, 32}, {physical(1), 0x53FE0, 32, 32}}};
  auto output = input;
  output.name = "output";
  EXPECT_EQ(graph->host_inputs, std::vector<Binding>{input});
  EXPECT_EQ(graph->host_outputs, std::vector<Binding>{output});
  EXPECT_TRUE(graph->schedule.phases.empty());
}

// An empty tile list is refused as a graph error, not as a memory error.
TEST(MultiTileHostGraph, RefusesAnEmptyList) {
  EXPECT_EQ(multi_tile_host_graph(64, {}).error().kind(), CompileError::Kind::Graph);
}

// For {1, 4, 1} the message counts 2 distinct tiles of 3 listed, while a list without repeats
// passes.
TEST(RequireDistinctTiles, NamesBothCounts) {
  const std::vector<std::uint16_t> twice{1, 4, 1};
  EXPECT_EQ(require_distinct_tiles(twice).error().message,
            "QOR_HOST_TEST_TILES must not contain duplicates: 2 distinct of 3 listed");
  const std::vector<std::uint16_t> distinct{1, 4};
  EXPECT_TRUE(require_distinct_tiles(distinct).has_value());
}

// The input goes to tile 1471, a compute phase adds it into tensor 1, and the exchange moves
// tensor 1 to tile 274. A second compute phase there adds it into tensor 2, which is read back
// from 0x60000. The two compute phases carry the operation numbers 0 and 1.
TEST(HostComputeRelayGraph, AddExchangeAdd) {
  const auto graph = host_compute_relay_graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().debug();
  EXPECT_EQ(graph->schedule.allocations,
            (std::vector<Allocation>{home(TensorId{0}, 1471, 0x53FE0, 4), home(TensorId{1}, 1471, 0x60000, 4),
                                     {TensorId{1}, 274, 0x57FE0, 4, 1, 2, AllocationKind::ExchangeStaging{1}},
                                     home(TensorId{2}, 274, 0x60000, 4)}));
  ASSERT_EQ(graph->schedule.phases.size(), 3u);
  const auto& before = std::get<Phase::Compute>(graph->schedule.phases[0].value);
  EXPECT_EQ(before.op.value, 0u);
  EXPECT_EQ(before.commands, std::vector{add_u32(1471, TensorId{1}, TensorId{0}, "before-exchange")});
  EXPECT_EQ(std::get<Phase::Exchange>(graph->schedule.phases[1].value).transfers,
            (std::vector<Transfer>{{1471, 274, TensorId{1}, 4}}));
  const auto& after = std::get<Phase::Compute>(graph->schedule.phases[2].value);
  EXPECT_EQ(after.op.value, 1u);
  EXPECT_EQ(after.commands, std::vector{add_u32(274, TensorId{2}, TensorId{1}, "after-exchange")});
  EXPECT_EQ(graph->host_inputs, (std::vector<Binding>{{"input", "u8", {4}, {{physical(1471), 0x53FE0, 0, 4}}}}));
  EXPECT_EQ(graph->host_outputs, (std::vector<Binding>{{"output", "u8", {4}, {{physical(274), 0x60000, 0, 4}}}}));
}

// Both inputs are the same tensor, so the add sums the word with itself.
TEST(GraphParts, AddKernelDoublesOneWord) {
  const auto command = add_u32(274, TensorId{2}, TensorId{1}, "after-exchange");
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId{1}, TensorId{1}}));
  EXPECT_EQ(command.specialization,
            (qor_compiler::SpecializationKey{"add_u32", {1}, 1, "after-exchange", 4}));
}

}  // namespace
}  // namespace qor_host_e2e
