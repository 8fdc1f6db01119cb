/*
 * Tests for Schedule::lower_tile_programs against the m280 topology. A schedule of compute and
 * exchange phases, plus its allocations, becomes one LoweredTileProgram per tile, indexed by tile
 * number. Each step is a compute command with resolved SRAM addresses, an IdleCompute for a tile
 * without a command, or an exchange row of words. A tile with no exchange role gets the idle row.
 * Inputs read the staging copy whose lifetime ends at the compute phase, otherwise the Home
 * buffer, and outputs always use Home. Failures are compared through their debug form.
 */
#include "schedule_fixtures.hpp"

#include <qor/exchange/topology.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qor_compiler;
using namespace qor_compiler::testing;
using Words = std::vector<std::uint32_t>;

// The row any tile without an exchange role receives. The tests compare whole rows against it.
const Words idle = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// Built on first use and shared by every lowering in this file.
const qor_exchange::Topology& m280() {
  static const qor_exchange::Topology topology = qor_exchange::Topology::m280();
  return topology;
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower(const Schedule& schedule) {
  return schedule.lower_tile_programs(m280());
}

// On failure, the test records the error's debug form and returns no programs, so the caller's
// size assertions fail instead of indexing into nothing.
std::vector<LoweredTileProgram> lower_ok(const Schedule& schedule) {
  auto programs = lower(schedule);
  EXPECT_TRUE(programs.has_value()) << error_of(programs);
  return programs.value_or(std::vector<LoweredTileProgram>{});
}

// Both inputs name the same tensor. The kernel description is expected to pass unchanged into the
// lowered command, and the role string tells the commands apart.
KernelCommand add_u32(std::uint16_t tile, std::size_t output, std::size_t input, const char* role = "role") {
  return {tile, TensorId{output}, {TensorId{input}, TensorId{input}}, {"add_u32", {1}, 1, role, 4}};
}

// Even with zero tiles, the lowering logs its summary event with a tiles field of 0. With three
// tiles and no phases, each tile gets an empty program carrying its own index.
TEST(LowerTilePrograms, NoTilesGiveNoProgramsAndNoPhasesGiveEmptyPrograms) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  EXPECT_TRUE(lower_ok(schedule_of({}, {}, 0)).empty());
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events().back().message, "lowered per-tile programs");
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events().back().field("tiles")), 0u);

  const auto programs = lower_ok(schedule_of({}, {}, 3));
  ASSERT_EQ(programs.size(), 3u);
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    EXPECT_EQ(programs[tile].tile, tile);
    EXPECT_TRUE(programs[tile].steps.empty());
  }
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events().back().field("tiles")), 3u);
}

// The first exchange phase has no transfers and yields no step, so each tile's only step is epoch
// 0 of phase 1. Tiles 0 and 1 take part in the transfer, and tile 2 gets the idle row.
TEST(LowerTilePrograms, EveryTileGetsOneStepPerEpochIdleWhenItHasNoRole) {
  const Schedule schedule =
      schedule_of({Phase::Exchange{}, Phase::Exchange{{transfer(0, 1, 0)}}},
                  {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 1, 1, 2)}, 3);
  const auto programs = lower_ok(schedule);
  ASSERT_EQ(programs.size(), 3u);
  for (const auto& program : programs) {
    ASSERT_EQ(program.steps.size(), 1u) << "tile " << program.tile;
    const auto& step = std::get<LoweredTileStep::Exchange>(program.steps[0].value);
    EXPECT_EQ(step.phase, 1u);
    EXPECT_EQ(step.epoch, 0u);
    EXPECT_EQ(step.row.front(), program.tile == 2 ? 0x40C00000u : 0x41800003u);
  }
  EXPECT_EQ(std::get<LoweredTileStep::Exchange>(programs[2].steps[0].value).row, idle);
}

// row_for falls back to the idle row for a tile that has no entry in tile_rows.
TEST(LoweredExchangeEpoch, RowForATileWithoutEntryIsTheIdleRow) {
  LoweredExchangeEpoch epoch;
  epoch.tile_rows[4] = {0x41800003, 0x43A00000};
  EXPECT_EQ(epoch.row_for(3), idle);
  EXPECT_EQ(epoch.row_for(4), (Words{0x41800003, 0x43A00000}));
}

// Tile 1 has two commands, lowered in the order given. Tensor 0 at 0x60000 feeds the first
// command, whose output, tensor 1, lives at 0x60040. Tile 0 has one command and so one step.
TEST(LowerTilePrograms, ComputeStepsComeInCommandOrderAndIdleTilesGetOneStep) {
  const Schedule schedule = schedule_of(
      {Phase::Compute{OpId{7}, {add_u32(1, 1, 0, "first"), add_u32(0, 2, 0), add_u32(1, 2, 1, "second"),
                                add_u32(9, 5, 5)}}},
      {home(0, 1, 0x60000), home(1, 1, 0x60040), home(2, 1, 0x60080), home(0, 0, 0x60000), home(2, 0, 0x60040)},
      3);
  const auto programs = lower_ok(schedule);
  ASSERT_EQ(programs.size(), 3u);
  const std::vector<LoweredTileStep> tile1 = {
      LoweredComputeCommand{OpId{7}, 0, 0x60040, {0x60000, 0x60000}, {"add_u32", {1}, 1, "first", 4}},
      LoweredComputeCommand{OpId{7}, 0, 0x60080, {0x60040, 0x60040}, {"add_u32", {1}, 1, "second", 4}},
  };
  EXPECT_EQ(programs[1].steps, tile1);
  EXPECT_EQ(programs[0].steps.size(), 1u);
  // A command on a tile outside the schedule makes no step anywhere.
  EXPECT_EQ(programs[2].steps, (std::vector<LoweredTileStep>{LoweredTileStep::IdleCompute{OpId{7}, 0}}));
}

// The compute runs at phase 2, after two empty compute phases, so the command is step 2. A staging
// copy live over [1,2) ends at 2 and is read, while [1,3) does not end there and Home is read
// instead. Among several matches, the one listed first wins, whatever its staging phase is.
TEST(LowerTilePrograms, InputsReadTheStagingCopyEndingAtTheirPhaseElseHome) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint32_t input;
  };
  const Case cases[] = {
      {"staging copy ends at the compute phase",
       {home(0, 0, 0x60000), home(1, 0, 0x60040), staging(0, 0, 0x57FC0, 0, 1, 2)}, 0x57FC0},
      {"staging copy ends one phase later",
       {home(0, 0, 0x60000), home(1, 0, 0x60040), staging(0, 0, 0x57FC0, 0, 1, 3)}, 0x60000},
      {"the earlier of two matches wins",
       {staging(0, 0, 0x57000, 0, 1, 2), home(0, 0, 0x60000), home(1, 0, 0x60040), staging(0, 0, 0x57FC0, 1, 1, 2)},
       0x57000},
      {"the earlier of two Home buffers wins", {home(0, 0, 0x61000), home(0, 0, 0x60000), home(1, 0, 0x60040)},
       0x61000},
  };
  for (const Case& c : cases) {
    const Schedule schedule =
        schedule_of({Phase::Compute{OpId{0}, {}}, Phase::Compute{OpId{0}, {}}, Phase::Compute{OpId{3}, {add_u32(0, 1, 0)}}},
                    c.allocations, 1);
    const auto programs = lower_ok(schedule);
    ASSERT_EQ(programs.size(), 1u) << c.name;
    ASSERT_EQ(programs[0].steps.size(), 3u) << c.name;
    const auto& command = std::get<LoweredComputeCommand>(programs[0].steps[2].value);
    EXPECT_EQ(command.phase, 2u) << c.name;
    EXPECT_EQ(command.input_addresses, (Words{c.input, c.input})) << c.name;
    EXPECT_EQ(command.output_address, 0x60040u) << c.name;
  }
}

// A staging allocation for the output tensor is listed first, yet the output still resolves to its
// Home buffer at 0x60040.
TEST(LowerTilePrograms, OutputIsAlwaysTheHomeBuffer) {
  const Schedule schedule = schedule_of({Phase::Compute{OpId{0}, {add_u32(0, 1, 0)}}},
                                        {staging(1, 0, 0x57FC0, 0, 0, 0), home(0, 0, 0x60000), home(1, 0, 0x60040)}, 1);
  const auto programs = lower_ok(schedule);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(std::get<LoweredComputeCommand>(programs[0].steps.at(0).value).output_address, 0x60040u);
}

// An unresolved input is reported as a missing Home buffer. In the third case, tile 2 fails at
// phase 0 and tile 1 at phase 1, and tile 1 is reported. A 6-byte transfer, which is not whole
// words, wins over the compute failure on tile 0.
TEST(LowerTilePrograms, ReportsTheFirstFailureByTileThenPhase) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* error;
  };
  const Case cases[] = {
      {"input without staging or Home buffer",
       schedule_of({Phase::Compute{OpId{0}, {add_u32(0, 1, 4)}}}, {home(1, 0, 0x60000)}, 1),
       "Memory(\"missing home allocation for tensor 4 on tile 0\")"},
      {"output without Home buffer",
       schedule_of({Phase::Compute{OpId{0}, {add_u32(0, 1, 0)}}}, {home(0, 0, 0x60000), staging(1, 0, 0x57FC0, 0, 0, 1)},
                   1),
       "Memory(\"missing home allocation for tensor 1 on tile 0\")"},
      {"lowest tile first",
       schedule_of({Phase::Compute{OpId{0}, {add_u32(2, 1, 0)}}, Phase::Compute{OpId{1}, {add_u32(1, 3, 0)}}},
                   {home(0, 1, 0x60000), home(0, 2, 0x60000)}, 3),
       "Memory(\"missing home allocation for tensor 3 on tile 1\")"},
      {"exchange lowering fails before any program",
       schedule_of({Phase::Compute{OpId{0}, {add_u32(0, 1, 4)}}, Phase::Exchange{{transfer(0, 1, 0, 6)}}},
                   {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 1, 1, 2)}, 2),
       "Graph(\"tensor 0 exchange size is not whole words\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(lower(c.schedule)), c.error) << c.name;
}

// The exchange round trip as the test program builds it: tile 0's Home
// buffer goes to tile 1 and comes back into tile 0's staging buffer, in one
// exchange phase, on all 1472 tiles.
Schedule exchange_round_trip() {
  // The Home buffer here is built directly because it lives only over [0,1), which home() cannot
  // express. All 1472 tiles come from the default tile count.
  return schedule_of({Phase::Exchange{{transfer(0, 1, 0), transfer(1, 0, 0)}}},
                     {{TensorId{0}, 0, 0x53FC0, 64, 0, 1, AllocationKind::Home{}}, staging(0, 1, 0x57FC0, 0, 0, 1),
                      staging(0, 0, 0x57FC0, 0, 0, 1)});
}

// Tiles 0 and 1 each both send and receive. Their rows must add up to the same 261 cycles, and
// every other tile stays idle.
TEST(LowerTilePrograms, ExchangeRoundTripEndsEveryParticipantAtOneHorizon) {
  const auto programs = lower_ok(exchange_round_trip());
  ASSERT_EQ(programs.size(), 1472u);
  std::vector<std::uint32_t> participant_cycles;
  for (const auto& program : programs) {
    ASSERT_EQ(program.steps.size(), 1u);
    const auto& step = std::get<LoweredTileStep::Exchange>(program.steps[0].value);
    EXPECT_EQ(step.phase, 0u);
    EXPECT_EQ(step.epoch, 0u);
    if (program.tile > 1) {
      EXPECT_EQ(step.row, idle) << "tile " << program.tile;
      continue;
    }
    EXPECT_EQ(step.row.front(), 0x41800003u);
    EXPECT_EQ(step.row.back(), 0x43A00000u);
    participant_cycles.push_back(program_cycles(step.row));
  }
  EXPECT_EQ(participant_cycles, (std::vector<std::uint32_t>{261, 261}));
}

TEST(LowerTilePrograms, SameScheduleLowersToIdenticalPrograms) {
  const Schedule schedule = exchange_round_trip();
  // Compares the whole results, programs or error, from two lowerings of the same schedule.
  EXPECT_EQ(lower(schedule), lower(schedule));
}

// The compute relay: tile 1471 doubles its input, sends the result to tile
// 274's staging buffer, and tile 274 doubles that into its own buffer.
TEST(LowerTilePrograms, ComputeRelayResolvesEveryAddress) {
  // Tile 1471 writes tensor 1 to 0x60000 and sends its 4 bytes to tile 274's staging buffer. That
  // buffer is live over [1,2), ending at phase 2, so tile 274 reads 0x57FE0 there. Every tile gets
  // three steps, one per phase.
  const Schedule schedule = schedule_of(
      {Phase::Compute{OpId{0}, {add_u32(1471, 1, 0, "before-exchange")}},
       Phase::Exchange{{{1471, 274, TensorId{1}, 4}}},
       Phase::Compute{OpId{1}, {add_u32(274, 2, 1, "after-exchange")}}},
      {home(0, 1471, 0x53FE0, 4), home(1, 1471, 0x60000, 4), staging(1, 274, 0x57FE0, 1, 1, 2, 4),
       home(2, 274, 0x60000, 4)});
  const auto programs = lower_ok(schedule);
  ASSERT_EQ(programs.size(), 1472u);
  const auto& source = programs[1471].steps;
  ASSERT_EQ(source.size(), 3u);
  EXPECT_EQ(source[0], LoweredTileStep(LoweredComputeCommand{OpId{0}, 0, 0x60000, {0x53FE0, 0x53FE0},
                                                             {"add_u32", {1}, 1, "before-exchange", 4}}));
  EXPECT_EQ(std::get<LoweredTileStep::Exchange>(source[1].value).row.front(), 0x41800003u);
  EXPECT_EQ(source[2], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{1}, 2}));
  const auto& relay = programs[274].steps;
  ASSERT_EQ(relay.size(), 3u);
  EXPECT_EQ(relay[0], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{0}, 0}));
  EXPECT_EQ(relay[2], LoweredTileStep(LoweredComputeCommand{OpId{1}, 2, 0x60000, {0x57FE0, 0x57FE0},
                                                            {"add_u32", {1}, 1, "after-exchange", 4}}));
  const auto source_row = std::get<LoweredTileStep::Exchange>(source[1].value).row;
  const auto relay_row = std::get<LoweredTileStep::Exchange>(relay[1].value).row;
  // Sender and receiver rows must take the same number of cycles, and a tile outside the transfer,
  // here tile 0, gets the idle row.
  EXPECT_EQ(program_cycles(source_row), program_cycles(relay_row));
  EXPECT_EQ(std::get<LoweredTileStep::Exchange>(programs[0].steps[1].value).row, idle);
}

}  // namespace
