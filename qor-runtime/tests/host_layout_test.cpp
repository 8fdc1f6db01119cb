/*
 * Checks build_static_host_layout, which turns a graph's host input and output bindings into
 * per-slice tile transfers and the HostExchange protocol the host follows. Input slices are laid
 * out from host byte 64, with each binding 64-byte aligned, and outputs follow the inputs. A slice
 * that crosses a 4096-byte host page is cut in two. Inputs whose landing range runs above the
 * exchange window go to one shared staging range and keep their real address as a copy
 * destination. The cases also cover the empty protocol and each error the builder reports.
 */
#include <qor/runtime/host_layout.hpp>

#include "graph_builders.hpp"

#include <gtest/gtest.h>

namespace qor_runtime {
namespace {

using qor_package::HostSlice;
using testing::binding;
using testing::default_direct_graph;
using testing::empty_graph;
using testing::home;
using testing::to_host;
using testing::to_tile;

TEST(HostLayoutTest, DefaultDirectGraph) {
  const auto layout = build_static_host_layout(default_direct_graph()).value();
  // The input sits at host offset 64 and the output after it at 64 + 64 = 128; a HostSlice reads
  // page, offset in page, file offset, size.
  EXPECT_EQ(layout.inputs, (std::vector{to_tile(0, 0x53FC0, 64, 64)}));
  EXPECT_EQ(layout.outputs, (std::vector{to_host(0, 0x53FC0, 128, 64)}));

  const auto& protocol = layout.protocol;
  ASSERT_EQ(protocol.calls.size(), 1u);
  EXPECT_EQ(protocol.calls[0].name, "graph");
  EXPECT_EQ(protocol.calls[0].command, 0u);
  // One transfer each way gives 3 phases; the page-cutting test has three transfers and 5 phases,
  // and the outputs-only test has one transfer and 1 phase.
  EXPECT_EQ(protocol.calls[0].phases, 3u);
  EXPECT_EQ(protocol.calls[0].inputs, (std::vector<HostSlice>{{0, 64, 0, 64}}));
  EXPECT_EQ(protocol.calls[0].outputs, (std::vector<HostSlice>{{0, 128, 0, 64}}));
  EXPECT_EQ(protocol.pages, (std::vector<qor_package::HostPage>{{0, 4096}, {1, 4096}}));
  // The command page is numbered after the data pages and is attached first.
  EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(protocol.command_page, 1u);
  EXPECT_EQ(protocol.command_offset, 0u);
  EXPECT_EQ(protocol.startup_mark, 23u);
}

TEST(HostLayoutTest, SliceIsCutAtHostPages) {
  auto graph = empty_graph();
  graph.host_inputs.push_back(binding("input", 0, 0x50000, 8192));
  const auto layout = build_static_host_layout(graph).value();
  // The 8192-byte slice starts at host byte 64, so page 0 holds 4096 − 64 = 4032 bytes, page 1 the
  // next 4096 and page 2 the last 64; the tile address advances by the same amounts: 0x50000,
  // 0x50FC0, 0x51FC0.
  EXPECT_EQ(layout.inputs, (std::vector{to_tile(0, 0x50000, 64, 4032), to_tile(0, 0x50FC0, 4096, 4096),
                                        to_tile(0, 0x51FC0, 8192, 64)}));
  EXPECT_TRUE(layout.outputs.empty());
  EXPECT_EQ(layout.protocol.calls[0].phases, 5u);
  EXPECT_EQ(layout.protocol.calls[0].inputs,
            (std::vector<HostSlice>{{0, 64, 0, 4032}, {1, 0, 4032, 4096}, {2, 0, 8128, 64}}));
  EXPECT_EQ(layout.protocol.command_page, 3u);
  EXPECT_EQ(layout.protocol.attach_order, (std::vector<std::uint32_t>{3, 0, 1, 2}));
}

TEST(HostLayoutTest, BindingsAre64ByteAlignedAndFileBasesAccumulate) {
  auto graph = empty_graph();
  graph.host_inputs.push_back(binding("a", 0, 0x50000, 100));
  graph.host_inputs.push_back(binding("b", 0, 0x50100, 12));
  graph.host_outputs.push_back(binding("c", 0, 0x50000, 4));
  const auto layout = build_static_host_layout(graph).value();
  // "a" ends at host byte 64 + 100 = 164, which rounds up to 192 for "b"; "b" ends at 204, which
  // rounds up to 256 for the output. File offsets run on across inputs, so "b" starts at file byte
  // 100.
  EXPECT_EQ(layout.inputs, (std::vector{to_tile(0, 0x50000, 64, 100), to_tile(0, 0x50100, 192, 12)}));
  EXPECT_EQ(layout.protocol.calls[0].inputs, (std::vector<HostSlice>{{0, 64, 0, 100}, {0, 192, 100, 12}}));
  // Outputs keep their own file coordinates and follow the inputs in host memory.
  EXPECT_EQ(layout.outputs, (std::vector{to_host(0, 0x50000, 256, 4)}));
  EXPECT_EQ(layout.protocol.calls[0].outputs, (std::vector<HostSlice>{{0, 256, 0, 4}}));
}

TEST(HostLayoutTest, OutputsOnlyStartAtByte64) {
  auto graph = empty_graph();
  graph.host_outputs.push_back(binding("output", 0, 0x53000, 64));
  const auto layout = build_static_host_layout(graph).value();
  EXPECT_EQ(layout.outputs, (std::vector{to_host(0, 0x53000, 64, 64)}));
  EXPECT_EQ(layout.protocol.calls[0].phases, 1u);
}

TEST(HostLayoutTest, InputsAboveTheWindowShareOneStagingRange) {
  auto graph = empty_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x50180, 32));  // keeps the staging range off 0x50180
  graph.host_inputs.push_back(binding("a", 0, 0x60000, 64));
  graph.host_inputs.push_back(binding("b", 5, 0x53FF0, 32));   // would end at 0x54010
  graph.host_inputs.push_back(binding("c", 7, 0x61000, 128));
  graph.host_inputs.push_back(binding("d", 9, 0x53F00, 64));  // fits the window: not staged
  const auto layout = build_static_host_layout(graph).value();
  ASSERT_EQ(layout.inputs.size(), 4u);
  // Every input above the window, on tiles 0, 5 and 7 alike, lands at this one staging address,
  // the first free place after the 0x50180..0x501A0 allocation, and keeps its real address as
  // copy_destination.
  const std::uint32_t staging = 0x501A0;
  EXPECT_EQ(layout.inputs[0].tile_address, staging);
  EXPECT_EQ(layout.inputs[0].copy_destination, 0x60000u);
  EXPECT_EQ(layout.inputs[1].tile_address, staging);
  EXPECT_EQ(layout.inputs[1].copy_destination, 0x53FF0u);
  EXPECT_EQ(layout.inputs[2].tile_address, staging);
  EXPECT_EQ(layout.inputs[2].copy_destination, 0x61000u);
  EXPECT_EQ(layout.inputs[3].tile_address, 0x53F00u);
  EXPECT_EQ(layout.inputs[3].copy_destination, std::nullopt);
}

TEST(HostLayoutTest, StagingRangeKeepsClearOfInputsLandingOnAStagingTile) {
  // No allocation covers "a": staged data landing on its bytes at 0x50180
  // would overwrite the input that arrived there first.
  auto graph = empty_graph();
  graph.host_inputs.push_back(binding("a", 0, 0x50180, 64));
  graph.host_inputs.push_back(binding("b", 0, 0x60000, 32));
  graph.host_inputs.push_back(binding("c", 3, 0x501C0, 32));  // on a tile that stages nothing
  const auto layout = build_static_host_layout(graph).value();
  ASSERT_EQ(layout.inputs.size(), 3u);
  // "b" is staged on tile 0, so its staging range starts after "a"'s 0x50180..0x501C0; "c" at
  // 0x501C0 on tile 3 does not push the range further.
  EXPECT_EQ(layout.inputs[0].tile_address, 0x50180u);
  EXPECT_EQ(layout.inputs[1].tile_address, 0x501C0u);
  EXPECT_EQ(layout.inputs[1].copy_destination, 0x60000u);
}

TEST(HostLayoutTest, NoHostBindingsGiveTheEmptyProtocol) {
  const auto layout = build_static_host_layout(empty_graph()).value();
  EXPECT_TRUE(layout.inputs.empty());
  EXPECT_TRUE(layout.outputs.empty());
  EXPECT_EQ(layout.protocol, qor_package::HostExchange{});
}

struct FailureCase {
  const char* name;
  std::vector<qor_package::Binding> inputs;
  std::vector<qor_package::Binding> outputs;
  std::string debug;
};

TEST(HostLayoutTest, Failures) {
  const auto slices = [](std::vector<qor_package::RegionSlice> list) {
    return qor_package::Binding{"b", "u8", {1}, std::move(list)};
  };
  // Each case must fail with exactly this debug text. With a single slice the host offset is 64
  // plus the file offset, so 0xFFFFFFF0 overflows 32 bits, while 0xFFFFFF00 + 64 + 0xC0 ends
  // exactly at 2^32.
  const FailureCase cases[] = {
      {"input landing below the host window", {binding("in", 0, 0x4C100, 64)}, {}, "HostPacket"},
      {"output the packet planner refuses", {}, {binding("out", 0, 0x53FC2, 64)}, "HostPacket"},
      {"bindings without slices", {slices({})}, {slices({})}, "\"host phase count overflow\""},
      {"slice size above 32 bits", {slices({{0, 0x50000, 0, 1ull << 32}})}, {}, "IntegerConversion"},
      {"slice file offset above 32 bits", {slices({{0, 0x50000, 1ull << 32, 4}})}, {}, "IntegerConversion"},
      {"slice tile above 65535", {slices({{65536, 0x50000, 0, 64}})}, {}, "IntegerConversion"},
      {"host offset overflow", {slices({{0, 0x50000, 0xFFFFFFF0, 64}})}, {}, "\"host binding offset overflow\""},
      {"slice ending at the top of host memory", {slices({{0, 0x50000, 0xFFFFFF00, 0xC0}})}, {},
       "\"host page offset overflow\""},
      {"tile range overflow", {slices({{0, 0xFFFFF000, 0, 8192}})}, {}, "\"host transfer tile range overflow\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = empty_graph();
    graph.host_inputs = c.inputs;
    graph.host_outputs = c.outputs;
    const auto layout = build_static_host_layout(graph);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().debug(), c.debug);
  }
}

TEST(HostLayoutTest, EmptySliceMakesNoTransferWhateverItsTile) {
  auto graph = empty_graph();
  // The zero-byte slice names tile 65536, which would otherwise fail as IntegerConversion; it is
  // dropped, and the following slice still starts at host byte 64.
  graph.host_inputs.push_back({"in", "u8", {64}, {{65536, 0x50000, 0, 0}, {0, 0x53FC0, 0, 64}}});
  const auto layout = build_static_host_layout(graph);
  ASSERT_TRUE(layout.has_value()) << layout.error().debug();
  EXPECT_EQ(layout->inputs, (std::vector{to_tile(0, 0x53FC0, 64, 64)}));
}

TEST(HostLayoutTest, NoStagingRangeInTheWindow) {
  auto graph = empty_graph();
  // 0x50000..0x54000 on tile 0 covers the whole window, leaving no staging range for the input at
  // 0x60000.
  graph.schedule.allocations.push_back(home(0, 0, 0x50000, 0x4000));
  graph.host_inputs.push_back(binding("in", 0, 0x60000, 64));
  EXPECT_EQ(build_static_host_layout(graph).error().display(),
            "no exchange-window range is available for host runtime data");
}

}  // namespace
}  // namespace qor_runtime
