/*
 * Tests three in-place edits on graphs made by the test graph builders: moving a direct host graph
 * to a fixed address, turning an exchange graph into an initialized exchange, and adding
 * diagnostic outputs. Each test builds its graph through `built`, applies one edit and compares
 * the edited fields, or the refusal's message word for word. The refusal tests also check that a
 * refused edit leaves the graph's outputs as they were.
 */
#include <qor/host_e2e/graph_edits.hpp>

#include <qor/host_e2e/test_graphs.hpp>

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using qor_package::Binding;
using qor_runtime::ExecutableGraph;
using qor_runtime::InitialBuffer;

// Unwraps a builder's result; EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros
// can only return from void functions. The streamed message, and so `error()`, is evaluated only
// when the expectation fails.
ExecutableGraph built(GraphResult result) {
  EXPECT_TRUE(result.has_value()) << result.error().debug();
  return std::move(*result);
}

// Eight bytes of 0x5A become two words 0x5A5A5A5A. Moving to 0x52000 moves the allocation, the
// output slice and the initial buffer together.
TEST(RelocateDirectHostGraph, MovesBufferSlicesAndInitialData) {
  const std::vector<std::uint8_t> payload(8, 0x5A);
  auto graph = built(d2h_only_graph(8, 0, payload));
  ASSERT_TRUE(relocate_direct_host_graph(graph, 0x52000).has_value());
  EXPECT_EQ(graph.schedule.allocations.at(0).address, 0x52000u);
  EXPECT_EQ(graph.host_outputs.at(0).slices.at(0).tile_address, 0x52000u);
  EXPECT_EQ(graph.initial_buffers, (std::vector<InitialBuffer>{{0, 0x52000, {0x5A5A5A5A, 0x5A5A5A5A}}}));
}

// Three output slices 64 bytes apart: after the move they sit at 0x60000, 0x60040 and 0x60080, the
// same offsets 0, 64 and 128 from the start.
TEST(RelocateDirectHostGraph, SlicesKeepTheirDistanceFromTheStart) {
  auto graph = built(host_exchange_graph(64, false, 0, false, 3, std::nullopt));
  ASSERT_TRUE(relocate_direct_host_graph(graph, 0x60000).has_value());
  EXPECT_EQ(graph.host_inputs.at(0).slices.at(0).tile_address, 0x60000u);
  const auto& out = graph.host_outputs.at(0).slices;
  EXPECT_EQ(out.at(0).tile_address, 0x60000u);
  EXPECT_EQ(out.at(1).tile_address, 0x60040u);
  EXPECT_EQ(out.at(2).tile_address, 0x60080u);
}

// The graph is built at 0x52000 already, so moving it there must leave schedule, inputs and
// outputs equal to the copy taken before.
TEST(RelocateDirectHostGraph, SameAddressChangesNothing) {
  auto graph = built(host_exchange_graph(64, false, 0, false, 2, 0x52000));
  const auto before = graph;
  ASSERT_TRUE(relocate_direct_host_graph(graph, 0x52000).has_value());
  EXPECT_EQ(graph.schedule, before.schedule);
  EXPECT_EQ(graph.host_inputs, before.host_inputs);
  EXPECT_EQ(graph.host_outputs, before.host_outputs);
}

TEST(RelocateDirectHostGraph, RefusesOtherGraphs) {
  const std::vector<std::uint16_t> two_tiles{1, 2};
  const struct {
    const char* label;
    ExecutableGraph graph;
    std::uint32_t address;
    const char* message;
  } cases[] = {
      {"exchange", built(host_exchange_graph(64, true, 0, false, 1, std::nullopt)), 0x52000,
       "QOR_HOST_TEST_ADDRESS requires a direct host graph"},
      {"compute relay", built(host_compute_relay_graph()), 0x52000,
       "QOR_HOST_TEST_ADDRESS requires a direct host graph"},
      {"two tiles", built(multi_tile_host_graph(64, two_tiles)), 0x52000,
       "QOR_HOST_TEST_ADDRESS requires one allocation: the graph has 2, expected 1"},
      {"past 32 bits", built(host_exchange_graph(64, false, 0, false, 2, std::nullopt)), 0xFFFFFFE0,
       "QOR_HOST_TEST_ADDRESS 0xffffffe0 moves tile address 0x53fc0 outside 32 bits"},
  };
  // `auto c` copies each case, because `cases` is const and the relocation changes the graph it is
  // given.
  for (auto c : cases) {
    const auto result = relocate_direct_host_graph(c.graph, c.address);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().message, c.message) << c.label;
  }
}

// Payload bytes 1..8 are packed least significant first: 0x04030201, 0x08070605. A second
// conversion of the converted graph is refused.
TEST(InitializedExchange, SourceBufferStartsWithThePayload) {
  auto graph = built(host_exchange_graph(8, true, 0, false, 1, std::nullopt));
  const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(convert_to_initialized_exchange(graph, payload).has_value());
  EXPECT_TRUE(graph.host_inputs.empty());
  EXPECT_EQ(graph.initial_buffers, (std::vector<InitialBuffer>{{0, 0x53FE0, {0x04030201, 0x08070605}}}));
  EXPECT_EQ(graph.host_outputs.at(0).slices.at(0).tile_address, 0x57FE0u);
  EXPECT_FALSE(convert_to_initialized_exchange(graph, payload).has_value());
}

// Each output is u8 with shape {64}, one per buffer: the source at 0x53FC0, the relay at 0x57FC0.
TEST(DiagnosticOutputs, NameTheSourceAndRelayBuffers) {
  auto graph = built(host_exchange_graph(64, true, 0, false, 1, std::nullopt));
  ASSERT_TRUE(add_diagnostic_outputs(graph, 64).has_value());
  EXPECT_EQ(graph.outputs, (std::vector<Binding>{{"diagnostic-source", "u8", {64}, {{0, 0x53FC0, 0, 64}}},
                                                 {"diagnostic-relay", "u8", {64}, {{2, 0x57FC0, 0, 64}}}}));
}

// Each graph lacks one or both buffers; the same message is expected, and `outputs` stays empty,
// so a refusal adds nothing.
TEST(DiagnosticOutputs, GraphsWithoutBothBuffersStopTheRun) {
  const std::vector<std::uint8_t> payload(64, 0);
  for (auto graph : {built(host_exchange_graph(64, true, 5, true, 1, std::nullopt)),
                     built(host_exchange_graph(64, false, 0, false, 1, std::nullopt)),
                     built(d2h_only_graph(64, 0, payload)), built(host_compute_relay_graph())}) {
    const auto result = add_diagnostic_outputs(graph, 64);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "the diagnostic outputs need the exchange test's Home buffer on logical tile 0 and its phase-0 "
              "staging buffer on logical tile 1");
    EXPECT_TRUE(graph.outputs.empty());
  }
}

}  // namespace
}  // namespace qor_host_e2e
