/*
 * Lowers small hand-built schedules on the m280 topology. Each group's rows are compared with the
 * topology's own point-to-point or multicast plans, patched with the same addresses. It also
 * checks slot order and offsets, per-tile programs and their common horizon, costs and log events.
 * Schedules that cannot be lowered must fail with the expected error.
 */
#include "schedule_fixtures.hpp"

#include <qor/exchange/exchange_row.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qor_compiler;
using namespace qor_compiler::testing;
using Words = std::vector<std::uint32_t>;

// The topology is built once and shared by every test.
const qor_exchange::Topology& m280() {
  static const qor_exchange::Topology topology = qor_exchange::Topology::m280();
  return topology;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& schedule) {
  return schedule.lower_exchanges(m280());
}

// One lowered exchange phase of a schedule of one phase, or a failed test.
LoweredExchangeEpoch lower_one_epoch(const Schedule& schedule) {
  auto lowered = lower(schedule);
  EXPECT_TRUE(lowered.has_value()) << error_of(lowered);
  // On failure, records it and returns an empty epoch, so the caller's checks fail instead of
  // crashing.
  if (!lowered || lowered->size() != 1 || (*lowered)[0].epochs.size() != 1) {
    ADD_FAILURE() << "expected one lowered epoch";
    return {};
  }
  return (*lowered)[0].epochs[0];
}

// The cycle at which the last event of a group's rows ends.
std::uint32_t group_cycles(const LoweredExchangeGroup& group) {
  // Follows the same horizon rule as the lowering, to compute where a following slot must start.
  std::uint32_t cycles = program_cycles(Words(group.sender.begin(), group.sender.end()));
  for (const auto& row : group.receivers) cycles = std::max(cycles, program_cycles(Words(row.begin(), row.end())));
  return cycles;
}

// The word address a sender row reads from.
std::uint32_t send_base(const qor_exchange::ExchangeRow& row) {
  // Returns the address field of the first word matching the send pattern. Tests compare it with a
  // byte address divided by 4.
  for (const std::uint32_t word : row) {
    if ((word & 0xF8000000u) == 0x78000000u) return (word >> 3) & 0x3FFFF;
  }
  ADD_FAILURE() << "row without a send word";
  return 0;
}

// Every participating tile leaves the epoch at the phase's horizon.
void expect_common_horizon(const LoweredExchangeEpoch& epoch) {
  for (const auto& [tile, program] : epoch.tile_rows) {
    // Each tile program must start and end with the words that open and close every row shown
    // below, and must run exactly the phase's estimated cycles.
    EXPECT_EQ(program.front(), 0x41800003u) << "tile " << tile;
    EXPECT_EQ(program.back(), 0x43A00000u) << "tile " << tile;
    EXPECT_EQ(program_cycles(program), epoch.cost.estimated_cycles) << "tile " << tile;
  }
}

TEST(LowerExchanges, ScheduleWithoutExchangePhases) {
  // Clearing the capture first leaves only this test's events.
  auto& capture = qor_log::captured_events();
  capture.clear();
  const Schedule schedule = schedule_of({Phase::Compute{OpId{0}, {}}}, {});
  const auto lowered = lower(schedule);
  ASSERT_TRUE(lowered.has_value());
  EXPECT_TRUE(lowered->empty());
  // With no exchange phase, no PhaseLowering runs, so the summary is the only event.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "lowered exchange schedule");
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events()[0].field("phases")), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events()[0].field("launches")), 0u);
}

TEST(LowerExchanges, TopologyMustCoverTheScheduleTiles) {
  // The third argument sets the schedule's tile count: this topology accepts 1472 and refuses
  // 1473.
  EXPECT_TRUE(lower(schedule_of({}, {}, 1472)).has_value());
  EXPECT_EQ(error_of(lower(schedule_of({}, {}, 1473))), "Graph(\"exchange topology has too few tiles\")");
}

TEST(LowerExchanges, EmptyExchangePhaseHasNoEpochAndCountsNoLaunch) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  // The empty exchange phase still goes through PhaseLowering, which logs an empty composition at
  // horizon 0. With no slots there is no launch and no epoch.
  const auto lowered = lower(schedule_of({Phase::Compute{}, Phase::Exchange{}}, {}));
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->size(), 1u);
  EXPECT_EQ((*lowered)[0].phase, 1u);
  EXPECT_TRUE((*lowered)[0].epochs.empty());
  EXPECT_EQ((*lowered)[0].cost, ExchangeCost{});
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "composed exchange programs");
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events()[0].field("horizon")), 0u);
  EXPECT_EQ(std::get<qor_log::Display>(*capture.events()[0].field("tile_rows")).text, "{}");
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events()[1].field("phases")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*capture.events()[1].field("launches")), 0u);
}

// Tile 0 sends 64 bytes from 0x53FC0 to tile 1's staging buffer at 0x57FC0.
Schedule single_transfer() {
  return schedule_of({Phase::Exchange{{transfer(0, 1, 0)}}},
                     {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 0, 0, 1)});
}

TEST(LowerExchanges, SingleTransferIsLoweredPointToPointAtOffsetZero) {
  // A single transfer is the first slot and has a lone destination, so point-to-point rows are
  // used.
  const LoweredExchangeEpoch epoch = lower_one_epoch(single_transfer());
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];
  EXPECT_EQ(group.source_tile, 0);
  EXPECT_EQ(group.destination_tiles, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  // Sender: start cycle 140, 16 words read from word address 0x14FF0.
  EXPECT_EQ(group.sender, (qor_exchange::ExchangeRow{0x41800003, 0x40A0008B, 0x79EA7F81, 0x43A00000, 0, 0, 0, 0, 0}));
  // Receiver: connected to physical tile 0 at cycle 112, landing at window
  // word offset 0x1FF0.
  ASSERT_EQ(group.receivers.size(), 1u);
  EXPECT_EQ(group.receivers[0],
            (qor_exchange::ExchangeRow{0x41800003, 0x641C0000, 0x6403C640, 0x61195FF0, 0x40A00014, 0x43A00000, 0, 0, 0}));
  // The receiver ends at 186, the sender at 156 and is padded by 30 cycles.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 186, 16}));
  // The payload is 64 bytes, or 16 words. Tile 0's program is its sender row with one padding word
  // inserted before the last word and the trailing zeros dropped. Tile 1's program is its receiver
  // row without the trailing zeros.
  const std::map<std::uint16_t, Words> tile_rows = {
      {0, {0x41800003, 0x40A0008B, 0x79EA7F81, 0x40A0001D, 0x43A00000}},
      {1, {0x41800003, 0x641C0000, 0x6403C640, 0x61195FF0, 0x40A00014, 0x43A00000}},
  };
  EXPECT_EQ(epoch.tile_rows, tile_rows);
}

TEST(LowerExchanges, LogsRowsProgramsAndTheSummary) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  // The single transfer yields one rows event, one composition event and one summary.
  ASSERT_TRUE(lower(single_transfer()).has_value());
  std::vector<std::string> ours;
  for (const auto& event : capture.events()) {
    if (event.target == "qor_compiler") ours.push_back(event.message);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"lowered multicast rows", "composed exchange programs",
                                            "lowered exchange schedule"}));
  // The loop keeps the last rows event in the capture.
  const auto* rows = &capture.events()[0];
  for (const auto& event : capture.events()) {
    if (event.message == "lowered multicast rows") rows = &event;
  }
  const auto text = [&](const char* field) { return std::get<qor_log::Display>(*rows->field(field)).text; };
  EXPECT_EQ(std::get<std::uint64_t>(*rows->field("source")), 0u);
  EXPECT_EQ(text("destinations"), "[1]");
  // 360384 is tile 1's staging address 0x57FC0 in decimal. The row texts are the hex rows of the
  // previous test printed in decimal.
  EXPECT_EQ(text("destination_addresses"), "[360384]");
  EXPECT_EQ(text("sender"), "[1098907651, 1084227723, 2045411201, 1134559232, 0, 0, 0, 0, 0]");
  EXPECT_EQ(text("receivers"), "[[1098907651, 1679556608, 1677968960, 1629052912, 1084227604, 1134559232, 0, 0, 0]]");
  const auto field_names = [](const qor_log::CapturedEvent& event) {
    std::vector<std::string> names;
    for (const auto& field : event.fields) names.push_back(field.first);
    return names;
  };
  // Fields must appear in logging order.
  EXPECT_EQ(field_names(*rows),
            (std::vector<std::string>{"source", "destinations", "destination_addresses", "sender", "receivers"}));
  const auto& composed = capture.events()[capture.events().size() - 2];
  EXPECT_EQ(field_names(composed), (std::vector<std::string>{"horizon", "tile_rows"}));
  EXPECT_EQ(field_names(capture.events().back()), (std::vector<std::string>{"phases", "launches"}));
  EXPECT_EQ(capture.events().back().level, qor_log::Level::info);
  EXPECT_EQ(composed.level, qor_log::Level::debug);
  EXPECT_EQ(rows->level, qor_log::Level::debug);
  // The composition reports the phase horizon, 186, and each tile's finished program.
  EXPECT_EQ(std::get<std::uint64_t>(*composed.field("horizon")), 186u);
  EXPECT_EQ(std::get<qor_log::Display>(*composed.field("tile_rows")).text,
            "{0: [1098907651, 1084227723, 2045411201, 1084227613, 1134559232], "
            "1: [1098907651, 1679556608, 1677968960, 1629052912, 1084227604, 1134559232]}");
}

TEST(LowerExchanges, OneSourceToSeveralTilesIsOneMulticastGroup) {
  // Three transfers of tensor 3 from tile 4 merge into one group with destinations 2, 5 and 9.
  const Schedule schedule = schedule_of(
      {Phase::Exchange{{transfer(4, 9, 3), transfer(4, 2, 3), transfer(4, 5, 3)}}},
      {home(3, 4, 0x60000), staging(3, 9, 0x50000, 0, 0, 1), staging(3, 2, 0x50040, 0, 0, 1),
       staging(3, 5, 0x50080, 0, 0, 1)});
  const LoweredExchangeEpoch epoch = lower_one_epoch(schedule);
  ASSERT_EQ(epoch.groups.size(), 1u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{2, 5, 9}));
  // The expected rows are the topology's 16-word multicast at offset 0, patched the same way the
  // lowering patches. Staging addresses are listed in destination order, tiles 2, 5 and 9.
  auto expected = m280().multicast(4, std::vector<std::uint16_t>{2, 5, 9}, 16, 0);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(qor_exchange::patch_sender_address(expected->sender, 0x60000).has_value());
  const std::uint32_t addresses[] = {0x50040, 0x50080, 0x50000};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(qor_exchange::patch_receiver_address(expected->receivers[i], addresses[i]).has_value());
  }
  EXPECT_EQ(epoch.groups[0].sender, expected->sender);
  EXPECT_EQ(epoch.groups[0].receivers, expected->receivers);
  EXPECT_EQ(epoch.cost.payload_words, 16u);
  // The sender tile and all three receivers have programs.
  EXPECT_EQ((std::vector<std::uint16_t>{2, 4, 5, 9}), [&] {
    std::vector<std::uint16_t> tiles;
    for (const auto& entry : epoch.tile_rows) tiles.push_back(entry.first);
    return tiles;
  }());
  expect_common_horizon(epoch);
}

TEST(LowerExchanges, OneTensorInTwoSizesRunsTheLaterGroupFirst) {
  // Both groups share source 0 and so conflict, and they tie on source and tensor. The later,
  // 64-byte group is coloured first and therefore lowered first.
  const Schedule schedule = schedule_of({Phase::Exchange{{transfer(0, 1, 0, 32), transfer(0, 2, 0, 64)}}},
                                        {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 0, 0, 1),
                                         staging(0, 2, 0x57FC0, 0, 0, 1)});
  const LoweredExchangeEpoch epoch = lower_one_epoch(schedule);
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].bytes, 64u);
  EXPECT_EQ(epoch.groups[1].bytes, 32u);
  // The first slot goes point-to-point; the second is a one-receiver
  // multicast one cycle past the first's horizon.
  const auto first = m280().point_to_point(0, 2, 16);
  ASSERT_TRUE(first.has_value());
  // Only the second sender word is compared with the 16-word point-to-point plan to tile 2.
  EXPECT_EQ(epoch.groups[0].sender[1], first->sender[1]);
  // The 8-word group starts one cycle past the end of the first group's rows.
  auto second = m280().multicast(0, std::vector<std::uint16_t>{1}, 8, group_cycles(epoch.groups[0]) + 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(qor_exchange::patch_sender_address(second->sender, 0x53FC0).has_value());
  ASSERT_TRUE(qor_exchange::patch_receiver_address(second->receivers[0], 0x57FC0).has_value());
  EXPECT_EQ(epoch.groups[1].sender, second->sender);
  EXPECT_EQ(epoch.groups[1].receivers, second->receivers);
  // The sender row of the second slot follows the first in tile 0's program.
  EXPECT_EQ(epoch.tile_rows.at(0).size(), 7u);
  expect_common_horizon(epoch);
}

TEST(LowerExchanges, GroupsWithoutSharedTilesShareTheFirstSlot) {
  // Tiles 0 to 1 and 2 to 3 share no tile, so both groups fall in colour 0 and start at offset 0.
  const Schedule schedule = schedule_of({Phase::Exchange{{transfer(0, 1, 0), transfer(2, 3, 0)}}},
                                        {home(0, 0, 0x53FC0), home(0, 2, 0x53FC0), staging(0, 1, 0x57FC0, 0, 0, 1),
                                         staging(0, 3, 0x57FC0, 0, 0, 1)});
  const LoweredExchangeEpoch epoch = lower_one_epoch(schedule);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // Both point-to-point: every receive lands at cycle 112.
  for (const auto& group : epoch.groups) EXPECT_EQ(group.receivers[0][1] & 0xFFFFE000u, 0x641C0000u);
  // Groups within one slot are reported by ascending group index.
  EXPECT_EQ(epoch.groups[0].source_tile, 0);
  EXPECT_EQ(epoch.groups[1].source_tile, 2);
  EXPECT_LT(epoch.cost.estimated_cycles, 250u);
  expect_common_horizon(epoch);
}

TEST(LowerExchanges, RelayWaitsForTheCopyItForwards) {
  // Tile 3 holds no copy of tensor 7 before the phase. The 3 to 1 slot can only run after the 5 to
  // 3 slot has delivered one.
  const Schedule schedule =
      schedule_of({Phase::Exchange{{transfer(5, 3, 7), transfer(3, 1, 7)}}},
                  {home(7, 5, 0x60000), staging(7, 3, 0x51000, 0, 0, 1), staging(7, 1, 0x52000, 0, 0, 1)});
  const LoweredExchangeEpoch epoch = lower_one_epoch(schedule);
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 5);
  EXPECT_EQ(epoch.groups[1].source_tile, 3);
  const auto first = m280().point_to_point(5, 3, 16);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(epoch.groups[0].sender[1], first->sender[1]);
  // Tile 3 forwards from its staging buffer of this phase, one cycle past the
  // first slot's horizon.
  auto second = m280().multicast(3, std::vector<std::uint16_t>{1}, 16, group_cycles(epoch.groups[0]) + 1);
  ASSERT_TRUE(second.has_value());
  // The relay's sender reads from tile 3's staging address, 0x51000, where the first slot wrote
  // the tensor.
  ASSERT_TRUE(qor_exchange::patch_sender_address(second->sender, 0x51000).has_value());
  EXPECT_EQ(epoch.groups[1].sender, second->sender);
  expect_common_horizon(epoch);
}

// The exchange round trip: tile 0 sends its buffer to tile 1, which sends it
// back into tile 0's staging buffer, all in phase 0.
Schedule out_and_back() {
  // Tile 0 uses both its buffers: it sends from home at 0x53FC0 and receives the copy back into
  // staging.
  return schedule_of({Phase::Exchange{{transfer(0, 1, 0), transfer(1, 0, 0)}}},
                     {home(0, 0, 0x53FC0, 64), staging(0, 1, 0x57FC0, 0, 0, 1), staging(0, 0, 0x57FC0, 0, 0, 1)});
}

TEST(LowerExchanges, OutAndBackJoinsTwoRowsPerTile) {
  const LoweredExchangeEpoch epoch = lower_one_epoch(out_and_back());
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 0);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // Second slot: offset 187; physical 2 reaches physical 0 in -29 cycles, so
  // it starts at 216 and lands at 187.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 261, 32}));
  // The payload is two 16-word groups, 32 words in all, and 261 is the end of the second slot.
  const std::map<std::uint16_t, Words> tile_rows = {
      // Sender of slot 0, then the receiver of slot 1 writing tile 0's
      // staging buffer (not its Home buffer), first delay shortened to 32.
      {0, {0x41800003, 0x40A0008B, 0x79EA7F81, 0x6407C002, 0x6403C640, 0x61195FF0, 0x40A00014, 0x43A00000}},
      // Receiver of slot 0, then the sender reading tile 1's staging buffer,
      // padded from 232 to 261.
      {1, {0x41800003, 0x641C0000, 0x6403C640, 0x61195FF0, 0x40A00014, 0x40A0001D, 0x79EAFF81, 0x40A0001C,
           0x43A00000}},
  };
  EXPECT_EQ(epoch.tile_rows, tile_rows);
  expect_common_horizon(epoch);
}

// The two cases differ only in how long tile 1's staging copy from phase 0 lives. Live until 2, it
// covers phase 1 and is read at 0x56000. Live until 1, it has ended, and tile 1's home at 0x60000
// is read instead.
TEST(LowerExchanges, SourcePrefersALiveEarlierCopyOverHome) {
  struct Case {
    std::size_t staging_until;
    std::uint32_t source_address;
  };
  for (const Case c : {Case{2, 0x56000}, Case{1, 0x60000}}) {
    const Schedule schedule =
        schedule_of({Phase::Exchange{{transfer(0, 1, 0)}}, Phase::Exchange{{transfer(1, 2, 0)}}},
                    {home(0, 0, 0x53FC0), home(0, 1, 0x60000), staging(0, 1, 0x56000, 0, 0, c.staging_until),
                     staging(0, 2, 0x57FC0, 1, 1, 2)});
    const auto lowered = lower(schedule);
    ASSERT_TRUE(lowered.has_value()) << error_of(lowered);
    ASSERT_EQ(lowered->size(), 2u);
    EXPECT_EQ(send_base((*lowered)[1].epochs.at(0).groups.at(0).sender), c.source_address / 4) << "staging live until " << c.staging_until;
  }
}

TEST(LowerExchanges, RefusesSchedulesItCannotLower) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* error;
  };
  // A valid single-transfer setup shared by the cases that break only the transfer.
  const std::vector<Allocation> tile0_home_tile1_staging = {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 0, 0, 1)};
  // The cases fail at different stages: transfer validation, slot ordering, the word-size check,
  // staging lookup, or the exchange library. The library reports the bad address, tile or word
  // count, and 4149 words is one past the range 1..=4148.
  const Case cases[] = {
      {"transfer to its own source", schedule_of({Phase::Exchange{{transfer(1, 1, 0)}}}, tile0_home_tile1_staging),
       "Graph(\"invalid exchange transfer\")"},
      {"empty transfer", schedule_of({Phase::Exchange{{transfer(0, 1, 0, 0)}}}, tile0_home_tile1_staging),
       "Graph(\"invalid exchange transfer\")"},
      {"second send of one tensor to one tile",
       schedule_of({Phase::Exchange{{transfer(0, 2, 4), transfer(3, 2, 4)}}},
                   {home(4, 0, 0x53FC0), home(4, 3, 0x53FC0), staging(4, 2, 0x57FC0, 0, 0, 1)}),
       "Graph(\"multiple sends target one tensor region in an epoch\")"},
      {"opposite sends of a tensor nobody holds",
       schedule_of({Phase::Exchange{{transfer(1, 2, 0), transfer(2, 1, 0)}}},
                   {staging(0, 1, 0x57FC0, 0, 0, 1), staging(0, 2, 0x57FC0, 0, 0, 1)}),
       "Graph(\"exchange staging dependencies contain a cycle\")"},
      {"source without any copy", schedule_of({Phase::Exchange{{transfer(2, 1, 0)}}}, tile0_home_tile1_staging),
       "Graph(\"exchange staging dependencies contain a cycle\")"},
      {"copy that is not whole words", schedule_of({Phase::Exchange{{transfer(0, 1, 0, 6)}}}, tile0_home_tile1_staging),
       "Graph(\"tensor 0 exchange size is not whole words\")"},
      {"destinations without staging buffers",
       schedule_of({Phase::Exchange{{transfer(0, 4, 0), transfer(0, 2, 0)}}},
                   {home(0, 0, 0x53FC0), home(0, 2, 0x53FC0), home(0, 4, 0x53FC0)}),
       "Memory(\"missing staging allocation for tensor 0 on tile 2\")"},
      {"staging copy of another phase only",
       schedule_of({Phase::Exchange{{transfer(0, 1, 0)}}}, {home(0, 0, 0x53FC0), staging(0, 1, 0x57FC0, 1, 0, 2)}),
       "Memory(\"missing staging allocation for tensor 0 on tile 1\")"},
      {"staging buffer outside the receive window",
       schedule_of({Phase::Exchange{{transfer(0, 1, 0)}}}, {home(0, 0, 0x53FC0), staging(0, 1, 0x58000, 0, 0, 1)}),
       "Exchange(Address(360448))"},
      {"destination outside the topology",
       schedule_of({Phase::Exchange{{transfer(0, 1500, 0)}}}, {home(0, 0, 0x53FC0), staging(0, 1500, 0x57FC0, 0, 0, 1)}),
       "Exchange(Tile(1500))"},
      {"copy too large for one exchange",
       schedule_of({Phase::Exchange{{transfer(0, 1, 0, 4149 * 4)}}}, tile0_home_tile1_staging),
       "Exchange(Count(4149))"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(lower(c.schedule)), c.error) << c.name;
}

TEST(LowerExchanges, SlotsPastTheLastEncodableStartCycleAreRefused) {
  // Five tensors from tile 0 to tile 1 conflict pairwise: five slots of 1000
  // words each, the fifth starting beyond cycle 4095.
  std::vector<Transfer> transfers;
  std::vector<Allocation> allocations;
  for (std::uint16_t tensor = 0; tensor < 5; ++tensor) {
    // 4000 bytes is 1000 words. Every group has the same source and destination, so each pair
    // conflicts and five groups need five slots.
    transfers.push_back(transfer(0, 1, tensor, 4000));
    allocations.push_back(home(tensor, 0, 0x60000 + tensor * 0x1000u, 4000));
    allocations.push_back(staging(tensor, 1, 0x50000 + tensor * 0x1000u, 0, 0, 1, 4000));
  }
  EXPECT_EQ(error_of(lower(schedule_of({Phase::Exchange{transfers}}, allocations))),
            "Exchange(Schedule(\"multicast start cycle\"))");
  // Without the fifth tensor, four slots remain, and all of them start in range.
  transfers.pop_back();
  EXPECT_EQ(error_of(lower(schedule_of({Phase::Exchange{transfers}}, allocations))), "no error");
}

TEST(LowerExchanges, SameScheduleLowersToIdenticalResults) {
  // Tile 5 multicasts tensor 7 to tiles 3 and 9, tile 3 relays it to tile 1, and tile 2 sends an
  // unrelated tensor to tile 4.
  const Schedule schedule =
      schedule_of({Phase::Exchange{{transfer(5, 3, 7), transfer(3, 1, 7), transfer(5, 9, 7), transfer(2, 4, 1)}}},
                  {home(7, 5, 0x60000), home(1, 2, 0x60000), staging(7, 3, 0x51000, 0, 0, 1),
                   staging(7, 1, 0x52000, 0, 0, 1), staging(7, 9, 0x52000, 0, 0, 1), staging(1, 4, 0x50000, 0, 0, 1)});
  const auto first = lower(schedule);
  const auto second = lower(schedule);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  // Lowering the same schedule twice must give equal results.
  EXPECT_EQ(first, second);
  expect_common_horizon(first->at(0).epochs.at(0));
}

}  // namespace
