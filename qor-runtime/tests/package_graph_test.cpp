/*
 * Tests package_graph, which lays out every tile of an executable graph into a
 * qor_package::Application. Each tile gets the static runtime linked at 0x4C010 and patched for
 * that tile, then a control program and any kernels. Host packets go in the exchange window,
 * static plans from 0x58000, and a completion word after the plans. The fixture puts the runtime
 * object first in the object list. Tests compare whole tile images with hand-built ones, read
 * control programs back as words, and check the success log event and its fields. They also check
 * each error the packager reports, including errors passed on from lowering and linking.
 */
#include <qor/runtime/package_graph.hpp>

#include "graph_builders.hpp"
#include "tile_objects.hpp"

#include <qor/exchange/topology.hpp>
#include <qor/log_capture.hpp>
#include <qor/runtime/tile_segments.hpp>
#include <qor/testing/allocation_limit.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace qor_runtime {
namespace {

using testing::binding;
using testing::default_direct_graph;
using testing::empty_graph;
using testing::home;
using Words = std::vector<std::uint32_t>;
using Objects = std::vector<std::vector<std::uint8_t>>;

// The static runtime linked at 0x4C010, before its per-tile patches (words
// 0, 1 and 3 carry the completion address, worker sync base and program
// address).
const Words linked_runtime = {
    0x19E00000, 0x19D00000, 0x19C00000, 0x19000000, 0x43000000, 0x21CC0001, 0x43700000, 0x30413012, 0x0131F000,
    0x0221F000, 0x21330004, 0x21220004, 0x2144FFFF, 0x3141300C, 0x43A00000, 0x31213015, 0x212F0001, 0x19A4C060,
    0x21030000, 0x43000000, 0x2122FFFF, 0x31213015, 0x43900000, 0x211F0001, 0x02E1F000, 0x3F000003};

// Each test starts with the compiled static runtime as its only object and an empty log capture,
// so the success event it searches for comes from its own package_graph call.
class PackageGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_sdk) GTEST_SKIP() << "the SDK root is not known to this test program";
    const auto runtime = testing::static_runtime_object();
    ASSERT_TRUE(runtime.has_value());
    objects_ = {*runtime};
    qor_log::captured_events().clear();
  }

  Objects objects_;
};

// A tile's flat memory image from 0x4C010 up to `end`, zero where nothing
// is placed.
std::vector<std::uint8_t> expected_image(std::uint32_t end, const std::map<std::uint32_t, Words>& placed) {
  // Callers must place words only within 0x4C010..end; each copy offset is taken as address −
  // 0x4C010.
  std::vector<std::uint8_t> image(end - 0x4C010, 0);
  for (const auto& [address, words] : placed) {
    const auto bytes = words_to_bytes(words);
    std::copy(bytes.begin(), bytes.end(), image.begin() + (address - 0x4C010));
  }
  return image;
}

// The first address where two images differ, for readable failures.
std::string first_difference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
  if (actual == expected) return "none";
  // The four-iterator mismatch stops at the shorter image, so when one image is a prefix of the
  // other, the reported address is where the shorter one ends.
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::uint32_t>(a - actual.begin());
  return fmt::format("at 0x{:x} (sizes {} and {})", 0x4C010 + offset, actual.size(), expected.size());
}

// Applies the three per-tile patches by OR-ing into zero fields: the completion address into word
// 0, logical tile × 8 into word 1 and the control program address 0x4C078 into word 3. For tile 0
// with completion 0x58080, word 0 becomes 0x19E58080.
Words patched_runtime(std::uint32_t completion, std::uint16_t logical) {
  Words words = linked_runtime;
  words[0] |= completion;
  words[1] |= std::uint32_t{logical} * 8;
  words[3] |= 0x4C078;
  return words;
}

std::uint16_t logical_of(std::uint16_t physical) {
  const auto topology = qor_exchange::Topology::m280();
  // A linear search over the M280's logical tiles; a physical tile with no logical one fails the
  // test and yields 0.
  for (std::uint16_t logical = 0; logical < topology.tile_count(); ++logical) {
    if (topology.physical(logical).value() == physical) return logical;
  }
  ADD_FAILURE() << "no logical tile for physical tile " << physical;
  return 0;
}

TEST_F(PackageGraphTest, DefaultDirectGraph) {
  const auto app = package_graph(default_direct_graph(), objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  ASSERT_TRUE(app->validate().has_value());
  ASSERT_EQ(app->tiles.size(), 1472u);
  EXPECT_TRUE(std::is_sorted(app->tiles.begin(), app->tiles.end(),
                             [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; }));

  // Tile 0 is the target and its own XREQ owner of both transfers, so it
  // never runs the follower block reserved at 0x58000.
  const auto& tile0 = app->tiles[0];
  EXPECT_EQ(tile0.entry_point, 0x4C010u);
  // The plans end at 0x5807C (12 words from 0x58010, then 15 from 0x58040), and the completion
  // word follows at the next 64-byte boundary, 0x58080.
  EXPECT_EQ(tile0.diagnostic_address, 0x58080u);
  const Words input_plan = {0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0303,
                            0x782A0313, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000};
  const Words output_plan = {0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6,
                             0x782A0323, 0x782A0333, 0x79EA7F83, 0x40A00001, 0x782A0343,
                             0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000};
  // Tile 0's image holds the patched runtime and its 8-word control program at 0x4C078, right
  // after the 26 runtime words. It also holds both packets at the allocator's addresses and both
  // plans.
  EXPECT_EQ(first_difference(app->tile_image(0).value(),
            expected_image(0x5807C, {{0x4C010, patched_runtime(0x58080, 0)},
                                     {0x4C078, {0x19A4C084, 0x19058010, 0x43000000, 0x19A4C090, 0x19058040,
                                                0x43000000, 0x1904C06C, 0x43000000}},
                                     {0x50180, {1, 0, 0xEC0003FE, 0x11}},
                                     {0x50190, {1, 0, 0xA0000000, 0x21, 0xCC00020B, 0}},
                                     {0x58010, input_plan},
                                     {0x58040, output_plan}})), "none");

  // Every other tile follows both transfers.
  const auto& tile1 = app->tiles[1];
  EXPECT_EQ(tile1.physical_tile, 1u);
  // A follower's only plan is the 3-word block at 0x58000, ending at 0x5800C, so its completion
  // word rounds up to 0x58040.
  EXPECT_EQ(tile1.diagnostic_address, 0x58040u);
  // Word 1 is patched with the logical number found for physical tile 1, not with 1 itself.
  EXPECT_EQ(first_difference(app->tile_image(1).value(),
            expected_image(0x5800C, {{0x4C010, patched_runtime(0x58040, logical_of(1))},
                                     {0x4C078, {0x19200001, 0x19358000, 0x1994C08C, 0x1904C04C, 0x43000000,
                                                0x19200001, 0x19358000, 0x1994C0A0, 0x1904C04C, 0x43000000,
                                                0x1904C06C, 0x43000000}},
                                     {0x58000, {0x40C00001, 0x41800001, 0x43A00000}}})), "none");

  ASSERT_EQ(app->outputs.size(), 2u);
  EXPECT_EQ(app->outputs[0].name, "output");
  // The packager appends a runtime-completion output: one u32 read from the completion word, here
  // on physical tile 0 at 0x58080.
  EXPECT_EQ(app->outputs[1], (qor_package::Binding{"runtime-completion", "u32", {1}, {{0, 0x58080, 0, 4}}}));
  EXPECT_EQ(app->inputs, default_direct_graph().host_inputs);
  EXPECT_EQ(app->entry_points, (std::vector<qor_package::EntryPoint>{{"graph", 0, 1}}));
  EXPECT_EQ(app->host_exchange.calls.at(0).phases, 3u);
  EXPECT_EQ(app->host_exchange.attach_order, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(app->weights.empty());
  EXPECT_TRUE(app->device_config_writes.empty());

  const auto& events = qor_log::captured_events().events();
  const auto event = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.message == "packaged static executable graph"; });
  // The success event is logged at info under qor_runtime, with the graph's counts as fields.
  ASSERT_NE(event, events.end());
  EXPECT_EQ(event->level, qor_log::Level::info);
  EXPECT_EQ(event->target, "qor_runtime");
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"tiles", 1472}, {"exchange_launches", 0}, {"host_inputs", 1}, {"host_outputs", 1}, {"max_program_bytes", 48}};
  for (const auto& [name, value] : fields) {
    ASSERT_NE(event->field(name), nullptr) << name;
    EXPECT_EQ(std::get<std::uint64_t>(*event->field(name)), value) << name;
  }
}

TEST_F(PackageGraphTest, GraphWithoutPhasesOrHostBindings) {
  const auto app = package_graph(empty_graph(), objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  for (const auto& tile : app->tiles) {
    EXPECT_EQ(tile.diagnostic_address, 0x58000u);
    // With no host transfers and no phases, the control program is 8 bytes and no plan region is
    // placed, so the completion word sits at 0x58000 on every tile.
    ASSERT_EQ(tile.segments.size(), 2u);  // image and control program, no plan region
    EXPECT_EQ(tile.segments[1].address, 0x4C078u);
    EXPECT_EQ(tile.segments[1].memory_size, 8u);
  }
  EXPECT_EQ(app->host_exchange, qor_package::HostExchange{});
}

TEST_F(PackageGraphTest, CompletionTileFollowsTheFirstDeviceOutput) {
  auto graph = default_direct_graph();
  const std::uint16_t physical = qor_exchange::Topology::m280().physical(1).value();
  // The zero-shape output has no slices and is passed over. The next output puts the completion
  // word on physical(1), a follower, at 0x58040.
  graph.outputs.push_back({"empty", "u8", {0}, {}});
  graph.outputs.push_back(binding("diagnostic-relay", physical, 0x53000, 64));
  graph.schedule.allocations.push_back(home(1, 1, 0x53000, 64));
  const auto app = package_graph(graph, objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(app->outputs.back(),
            (qor_package::Binding{"runtime-completion", "u32", {1}, {{physical, 0x58040, 0, 4}}}));
  EXPECT_EQ(app->outputs.front().name, "empty");
}

TEST_F(PackageGraphTest, LaterInitialBufferFillsTheAllocation) {
  auto graph = empty_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x60000, 8));
  // Two initializers target 0x60000. The expected words 3, 0 show that the later one replaces the
  // earlier across the 8-byte allocation, rather than overwriting only its first word.
  graph.initial_buffers = {{0, 0x60000, {1, 2}}, {0, 0x60000, {3}}, {0, 0x61000, {4}}};
  const auto app = package_graph(graph, objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  const auto image = app->tile_image(0).value();
  const Words expected = {3, 0};
  const auto bytes = words_to_bytes(expected);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin() + (0x60000 - 0x4C010)));
}

TEST_F(PackageGraphTest, AllocationsBesideTheRuntime) {
  const std::uint16_t follower_logical = 1;
  const struct {
    const char* name;
    qor_compiler::Allocation allocation;
    std::optional<std::string> message;
  } cases[] = {
      {"ends at the image base", home(1, 0, 0x4C000, 0x10), std::nullopt},
      {"starts at the milestone word", home(1, 0, 0x58084, 4), std::nullopt},
      {"starts after a follower's completion word", home(1, follower_logical, 0x58044, 4), std::nullopt},
      {"meets the completion word", home(1, 0, 0x58070, 0x20),
       "static runtime 0x58000..0x58084 overlaps tensor 1 on tile 0 at 0x58070..0x58090"},
      {"meets the code", home(1, follower_logical, 0x4C0A0, 0x20),
       "static runtime 0x58000..0x58044 overlaps tensor 1 on tile 1 at 0x4c0a0..0x4c0c0"},
      {"end overflows", home(1, 0, 0xFFFFFFF0, 0x20), "allocation address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = default_direct_graph();
    graph.schedule.allocations.push_back(c.allocation);
    const auto app = package_graph(graph, objects_);
    if (!c.message) {
      EXPECT_TRUE(app.has_value()) << app.error().debug();
    } else {
      ASSERT_FALSE(app.has_value());
      EXPECT_EQ(app.error().display(), *c.message);
    }
  }
}

// The control program of a packaged tile, as words.
Words control_program(const qor_package::Application& app, std::uint32_t physical) {
  // Segment 1 of a tile is its control program; its blob bytes are read back as little-endian
  // words, and any trailing partial word is dropped.
  const auto& tile = app.tiles.at(physical);
  const auto& segment = tile.segments.at(1);
  const auto& bytes = app.blobs.at(segment.blob).bytes;
  Words words;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    // The top byte is widened to 32 bits before the shift, because a uint8_t promotes to int and
    // shifting a value of 0x80 or more by 24 would leave int's range.
    words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t{bytes[i + 3]} << 24);
  }
  return words;
}

TEST_F(PackageGraphTest, StagedInputIsCopiedToItsBuffer) {
  auto graph = empty_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x60000, 64));
  graph.host_inputs.push_back(binding("input", 0, 0x60000, 64));
  graph.host_outputs.push_back(binding("output", 0, 0x60000, 64));
  const auto app = package_graph(graph, objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  // The input lands in the staging range at 0x50180, so the packets follow it.
  const auto& segments = app->tiles[0].segments;
  // The input is staged at 0x50180..0x501C0 (64 bytes), so the two packets, 16 bytes apart, start
  // after it; segments 0 and 1 are the image and the control program.
  EXPECT_EQ(segments[2].address, 0x501C0u);
  EXPECT_EQ(segments[3].address, 0x501D0u);
  // The copy moves the 16 staged words, 64 bytes, on to the input's own buffer between the input
  // phase's plan call and the output phase's.
  EXPECT_EQ(control_program(*app, 0),
            (Words{0x19A4C084, 0x19058010, 0x43000000,                                      // input phase
                   0x19260000, 0x19350180, 0x19400010, 0x19A4C09C, 0x1904C02C, 0x43000000,  // copy 16 words
                   0x19A4C0A8, 0x19058040, 0x43000000, 0x1904C06C, 0x43000000}));
}

TEST_F(PackageGraphTest, ExchangeStepsGetPlansOnEveryTile) {
  using qor_compiler::AllocationKind;
  auto graph = empty_graph();
  const auto staging = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
    return qor_compiler::Allocation{qor_compiler::TensorId{tensor}, tile, address, 64, 0, 1,
                                    AllocationKind::ExchangeStaging{0}};
  };
  // Tensor 0 has its home on tile 0, live until step 1, and both tiles hold an ExchangeStaging
  // allocation at 0x57FC0 for the one exchange phase.
  graph.schedule.allocations = {home(0, 0, 0x53FC0, 64), staging(0, 1, 0x57FC0), staging(0, 0, 0x57FC0)};
  graph.schedule.allocations[0].live_until = 1;
  graph.schedule.phases.push_back(qor_compiler::Phase::Exchange{
      {{0, 1, qor_compiler::TensorId{0}, 64}, {1, 0, qor_compiler::TensorId{0}, 64}}});
  graph.host_inputs.push_back(binding("input", 0, 0x53FC0, 64));
  graph.host_outputs.push_back(binding("output", 0, 0x57FC0, 64));
  const auto app = package_graph(graph, objects_);
  ASSERT_TRUE(app.has_value()) << app.error().debug();

  const auto& events = qor_log::captured_events().events();
  const auto event = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.message == "packaged static executable graph"; });
  ASSERT_NE(event, events.end());
  EXPECT_EQ(std::get<std::uint64_t>(*event->field("exchange_launches")), 1u);

  // A tile outside the exchange runs the idle row from the shared plan address.
  const std::uint16_t bystander = 7;
  const auto image = app->tile_image(bystander).value();
  // Bystanders share one plan at 0x58000: three words followed by six zero words.
  const auto row = words_to_bytes(Words{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(std::equal(row.begin(), row.end(), image.begin() + (0x58000 - 0x4C010)));
  const Words code = control_program(*app, bystander);
  ASSERT_GE(code.size(), 10u);
  EXPECT_EQ(code[5], 0x41800003u);  // after the input phase's repeat run: the entry word, then the plan call
  EXPECT_EQ(code[7], 0x19058000u);

  // Tile 0 takes part: the barrier and the exchange specials come before its plan.
  const Words tile0 = control_program(*app, 0);
  // On tile 0 the plan call sits at index 12 rather than 7, because the barrier and exchange words
  // come first.
  EXPECT_EQ(tile0[3], 0x41800003u);
  EXPECT_EQ(tile0[5], 0x1904C024u);
  EXPECT_EQ(Words(tile0.begin() + 7, tile0.begin() + 11), (Words{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6}));
  EXPECT_EQ(tile0[12], 0x19058000u);
}

TEST_F(PackageGraphTest, KernelsLinkAfterTheRuntime) {
  const auto kernel = testing::compile_tile_object("add_u32", testing::device_source("add_u32.S"));
  ASSERT_TRUE(kernel.has_value());
  auto graph = empty_graph();
  graph.schedule.allocations = {home(0, 3, 0x60000, 4), home(1, 3, 0x60020, 4)};
  const qor_compiler::KernelCommand command{
      3, qor_compiler::TensorId{1}, {qor_compiler::TensorId{0}, qor_compiler::TensorId{0}}, {"add_u32", {1}, 1, "only", 4}};
  graph.schedule.phases.push_back(qor_compiler::Phase::Compute{{0}, {command}});
  const auto app = package_graph(graph, Objects{objects_[0], *kernel});
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  const std::uint16_t physical = qor_exchange::Topology::m280().physical(3).value();
  // add_u32 links right after the runtime, pushing this tile's control program from 0x4C078 to
  // 0x4C090. Tile 0 runs no kernel, and its program holds only the two words every program here
  // ends with.
  EXPECT_EQ(app->tiles[physical].segments[1].address, 0x4C090u);
  EXPECT_EQ(control_program(*app, physical),
            (Words{0x19260020, 0x19360000, 0x19460000, 0x19A4C0A8, 0x1904C078, 0x43000000, 0x1904C06C, 0x43000000}));
  EXPECT_EQ(control_program(*app, 0), (Words{0x1904C06C, 0x43000000}));
}

// debug holds the expected error's debug() text, which is quoted for plain messages.
struct FailureCase {
  const char* name;
  ExecutableGraph graph;
  std::string debug;
};

TEST_F(PackageGraphTest, FailuresOfTheGraph) {
  // Each graph breaks one rule: 1471 tiles, an output on physical tile 5000, or an input at
  // 0x4C100 below the window. The others are a 64-byte allocation at 0x53FE0 over the default
  // buffer 0x53FC0..0x54000, a 17-word (68-byte) initializer for a 64-byte allocation, and an
  // allocation on tile 1500.
  auto wrong_count = default_direct_graph();
  wrong_count.schedule.tile_count = 1471;
  auto outside = default_direct_graph();
  outside.outputs.push_back(binding("diagnostic-source", 5000, 0x53FC0, 64));
  auto bad_input = default_direct_graph();
  bad_input.host_inputs = {binding("input", 0, 0x4C100, 64)};
  auto bad_transfer = empty_graph();
  bad_transfer.schedule.phases.push_back(qor_compiler::Phase::Exchange{{{0, 0, qor_compiler::TensorId{0}, 4}}});
  auto overlapping = default_direct_graph();
  overlapping.schedule.allocations.push_back(home(1, 0, 0x53FE0, 64));
  auto beyond_topology = default_direct_graph();
  beyond_topology.schedule.allocations.push_back(home(1, 1500, 0x60000, 4));
  auto long_initializer = default_direct_graph();
  long_initializer.initial_buffers.push_back({0, 0x53FC0, Words(17, 0)});
  auto missing_kernel = empty_graph();
  qor_compiler::KernelCommand command{0, qor_compiler::TensorId{1}, {qor_compiler::TensorId{0}, qor_compiler::TensorId{0}},
                                      {"mul_u32", {1}, 1, "only", 4}};
  missing_kernel.schedule.allocations = {home(0, 0, 0x60000, 4), home(1, 0, 0x60020, 4)};
  missing_kernel.schedule.phases.push_back(qor_compiler::Phase::Compute{{0}, {command}});

  const FailureCase cases[] = {
      {"tile count", wrong_count, "\"the direct M280 runtime requires a schedule for every discovered tile\""},
      {"completion tile outside the schedule", outside, "\"diagnostic completion tile is outside the schedule\""},
      {"host input the packets cannot reach", bad_input, "HostPacket"},
      {"overlapping allocations", overlapping, "Invalid(\"overlapping segments on tile 0\")"},
      {"initializer longer than its allocation", long_initializer, "\"initializer exceeds allocation on tile 0\""},
      {"allocation on a tile outside the topology", beyond_topology, "Tile(1500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto app = package_graph(c.graph, objects_);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().debug(), c.debug);
  }
  // Lower errors arrive unchanged.
  const auto lowering = package_graph(bad_transfer, objects_);
  ASSERT_FALSE(lowering.has_value());
  EXPECT_NE(lowering.error().as<qor_compiler::CompileError>(), nullptr);
  const auto link = package_graph(missing_kernel, objects_);
  ASSERT_FALSE(link.has_value());
  // The missing mul_u32 kernel surfaces as an ElfError of kind Link.
  ASSERT_NE(link.error().as<qor_elf::ElfError>(), nullptr);
  EXPECT_EQ(link.error().as<qor_elf::ElfError>()->kind(), qor_elf::ElfError::Kind::Link);
  EXPECT_TRUE(std::none_of(qor_log::captured_events().events().begin(), qor_log::captured_events().events().end(),
                           [](const auto& e) { return e.message == "packaged static executable graph"; }));
}

TEST_F(PackageGraphTest, RunningOutOfMemoryIsItsOwnError) {
  const auto graph = default_direct_graph();
  // A 64 KiB allocation limit is too small to package even the direct graph, and the failure is
  // reported as its own error.
  const qor_testing::ScopedAllocationLimit limit(64 << 10);
  const auto app = package_graph(graph, objects_);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().debug(), "\"out of memory while packaging the graph\"");
}

TEST_F(PackageGraphTest, RuntimeWithoutAPatchLabel) {
  std::string source = testing::device_source("static_runtime.S");
  for (std::size_t at; (at = source.find("qor_stack_static_worker_sync_base")) != std::string::npos;) {
    // Both names are 33 characters, so each replacement keeps the source length and the search can
    // restart from the beginning; the new name never contains the old one, so the loop ends.
    source.replace(at, 33, "qor_stack_static_worker_sync_nope");
  }
  const auto object = testing::compile_tile_object("runtime_without_sync_base", source);
  ASSERT_TRUE(object.has_value());
  const Objects objects = {*object};
  EXPECT_EQ(package_graph(default_direct_graph(), objects).error().display(),
            "static runtime has no qor_stack_static_worker_sync_base symbol");
}

TEST_F(PackageGraphTest, LongestControlProgramMustEndInTheCodeRegion) {
  // Padding words after the runtime move the program base; the direct
  // graph's longest control program is 48 bytes.
  const auto padded = [](std::size_t words) {
    std::string source = testing::device_source("static_runtime.S");
    for (std::size_t i = 0; i < words; ++i) source += "        .word 0\n";
    return testing::compile_tile_object("padded_runtime_" + std::to_string(words), source);
  };
  // The runtime ends at 0x4C078 and the longest program is 48 bytes, so (0x50000 − 0x4C0A8) / 4
  // padding words put the program's end exactly at 0x50000; two more words push it 8 bytes past.
  const auto fits = padded((0x50000 - 0x4C0A8) / 4);
  const auto too_long = padded((0x50000 - 0x4C0A8) / 4 + 2);
  ASSERT_TRUE(fits && too_long);
  EXPECT_TRUE(package_graph(default_direct_graph(), Objects{*fits}).has_value());
  EXPECT_EQ(package_graph(default_direct_graph(), Objects{*too_long}).error().display(),
            "static tile program exceeds the application code region");
}

}  // namespace
}  // namespace qor_runtime
