/*
 * Tests PlanProgramBuilder, which joins a tile's scheduled exchange rows into one program whose
 * events keep their planned cycles. finish brackets that program with 0x41800003 and the return
 * word and pads it with a single delay up to a horizon. The first row is copied unchanged. Each
 * later row has its first timed word shortened by the cycles already used, so its events still
 * fall at their cycles from the start of the epoch. plan_event_cycles sums instruction_advance
 * over a word list, and set_instruction_advance rewrites the cycle field that this shortening
 * depends on. The last tests build rows from the m280 Topology and check absolute cycles across
 * two tiles.
 */
#include <qor/exchange/instructions.hpp>
#include <qor/exchange/program_builder.hpp>
#include <qor/exchange/topology.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qor_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// A row of the given body words, entry word first, return word last.
ExchangeRow row_of(std::initializer_list<std::uint32_t> body) {
  // Slots after the return word keep their value-initialised zeros.
  ExchangeRow row{};
  row[0] = exchange_entry_word;
  std::size_t i = 1;
  for (const std::uint32_t word : body) row[i++] = word;
  row[i] = return_word;
  return row;
}

// A builder whose program already ends at cycle `cycles`.
PlanProgramBuilder builder_at(std::uint32_t cycles) {
  PlanProgramBuilder builder;
  // delay(n) advances n + 1 cycles, so delay(cycles - 1) ends the row exactly at cycles;
  // builder_at(120) holds delay(119).
  EXPECT_TRUE(builder.append_scheduled_row(row_of({delay(cycles - 1)})).has_value());
  EXPECT_EQ(builder.event_cycles(), cycles);
  return builder;
}

TEST(PlanProgramBuilder, FinishPadsToTheHorizon) {
  // An empty builder yields only 0x41800003 and the return word. A horizon of 1 adds delay(0), and
  // a horizon of 150 after 120 event cycles adds delay(29), the 30 missing cycles.
  EXPECT_EQ(PlanProgramBuilder().finish(0), (Words{0x41800003, 0x43A00000}));
  EXPECT_EQ(PlanProgramBuilder().finish(1), (Words{0x41800003, 0x40A00000, 0x43A00000}));
  EXPECT_EQ(builder_at(120).finish(120), (Words{0x41800003, delay(119), 0x43A00000}));
  EXPECT_EQ(builder_at(120).finish(150), (Words{0x41800003, delay(119), delay(29), 0x43A00000}));
  // A horizon below the events already placed is refused rather than cut short.
  EXPECT_EQ(builder_at(120).finish(119), std::unexpected(ExchangeError::schedule("plan horizon precedes tile events")));
}

TEST(PlanProgramBuilder, FinishRefusesAPaddingOneDelayCannotHold) {
  // One padding delay holds at most 0x80000 cycles, written as delay(0x7FFFF). One cycle more is
  // refused, not split across two delays.
  EXPECT_EQ(PlanProgramBuilder().finish(0x80000), (Words{0x41800003, 0x40A7FFFF, 0x43A00000}));
  EXPECT_EQ(PlanProgramBuilder().finish(0x80001), std::unexpected(ExchangeError::schedule("delay advance overflow")));
}

TEST(PlanProgramBuilder, EmptyRowAddsNothingFirstAndIsRefusedLater) {
  // A row with no timed word adds nothing to an empty builder. Once events exist, the same row is
  // refused.
  const ExchangeRow empty = row_of({});
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row(empty).has_value());
  EXPECT_EQ(fresh.event_cycles(), 0u);
  EXPECT_EQ(std::move(fresh).finish(0), (Words{0x41800003, 0x43A00000}));

  PlanProgramBuilder later = builder_at(5);
  EXPECT_EQ(later.append_scheduled_row(empty),
            std::unexpected(ExchangeError::schedule("exchange row has no timed event")));
}

TEST(PlanProgramBuilder, FirstRowIsTakenUnchanged) {
  PlanProgramBuilder builder;
  // The one-word send advances 1 and delay(4) advances 5, so event_cycles is 6.
  ASSERT_TRUE(builder.append_scheduled_row(row_of({0x78000001, delay(4)})).has_value());
  EXPECT_EQ(builder.event_cycles(), 6u);
  EXPECT_EQ(std::move(builder).finish(6), (Words{0x41800003, 0x78000001, delay(4), 0x43A00000}));
}

struct LaterRowCase {
  const char* what;
  ExchangeRow row;
  std::expected<void, ExchangeError> result;
  Words program;  // after finish(event_cycles), when accepted
};

TEST(PlanProgramBuilder, LaterRowsKeepTheirPlannedCycles) {
  const auto refused = [](StaticText text) { return std::unexpected(ExchangeError::schedule(text)); };
  // Each row follows builder_at(120). delay(130) ends at 131, so it becomes delay(10), whose 11
  // cycles take 120 to 131. delay(119) ends at 120 and leaves no cycle, so it overlaps. send_off
  // is refused even though it ends late enough, because its first event is not a delay. XPIC 200
  // becomes 80 and PIC 125 becomes 5 with their operands kept. sans(0) stays ahead of the
  // shortened delay(1).
  const LaterRowCase cases[] = {
      {"delay shortened", row_of({delay(130), 0x78000001}), {},
       {0x41800003, delay(119), 0x40A0000A, 0x78000001, 0x43A00000}},
      {"delay ending on the earlier events", row_of({delay(119), 0x78000001}),
       refused("overlapping tile exchange roles"), {}},
      {"send first, too early", row_of({0x78A00001}), refused("overlapping tile exchange roles"), {}},
      {"send_off first, late enough", row_of({send_off(4095, 1, 0)}), refused("first scheduled event is not a delay"), {}},
      {"XPIC shortened, operand kept", row_of({delay_xpic(200, 0, 0x581), delay(5)}), {},
       {0x41800003, delay(119), delay_xpic(80, 0, 0x581), delay(5), 0x43A00000}},
      {"PIC shortened", row_of({delay_pic(125, 0, 0x14010)}), {},
       {0x41800003, delay(119), delay_pic(5, 0, 0x14010), 0x43A00000}},
      {"untimed words before the first event", row_of({sans(0), delay(121)}), {},
       {0x41800003, delay(119), sans(0), delay(1), 0x43A00000}},
  };
  for (const LaterRowCase& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgramBuilder builder = builder_at(120);
    EXPECT_EQ(builder.append_scheduled_row(c.row), c.result);
    // On refusal, event_cycles and the finished program are the same as builder_at(120) alone. On
    // success, the builder ends at the row's own planned total.
    if (!c.result) {
      EXPECT_EQ(builder.event_cycles(), 120u) << "a refused row leaves the builder unchanged";
      EXPECT_EQ(std::move(builder).finish(120), (Words{0x41800003, delay(119), 0x43A00000}));
    } else {
      EXPECT_EQ(builder.event_cycles(), plan_event_cycles(c.row).value());
      EXPECT_EQ(std::move(builder).finish(plan_event_cycles(c.row).value()), c.program);
    }
  }
}

TEST(PlanProgramBuilder, RowShapeIsChecked) {
  // A receiver row taken straight from point_to_point is refused at its entry slot;
  // finalize_point_receiver, used below, turns it into an accepted row. The next row has a delay,
  // not the return word, in its last slot.
  ExchangeRow unfinalised = Topology::m280().point_to_point(0, 1, 1)->receiver;
  EXPECT_EQ(PlanProgramBuilder().append_scheduled_row(unfinalised),
            std::unexpected(ExchangeError::schedule("exchange row entry")));
  ExchangeRow no_return{exchange_entry_word, delay(3), delay(3), delay(3), delay(3), delay(3), delay(3), delay(3),
                        delay(3)};
  EXPECT_EQ(PlanProgramBuilder().append_scheduled_row(no_return),
            std::unexpected(ExchangeError::schedule("exchange row return")));
}

// A tile that receives in slot 1 and forwards in slot 2: both rows' events
// keep the epoch cycles they were planned for.
TEST(PlanProgramBuilder, JoinsAReceiveAndALaterSend) {
  const Topology topology = Topology::m280();
  // The receive ends at 171, so the forward slot is planned from cycle 172, one cycle past it.
  const ExchangeRow receive = *finalize_point_receiver(topology.point_to_point(0, 1, 1)->receiver, 0);
  const std::uint32_t receive_end = plan_event_cycles(receive).value();
  ASSERT_EQ(receive_end, 171u);
  const auto forward = topology.multicast(1, std::vector<std::uint16_t>{2}, 1, receive_end + 1);
  ASSERT_TRUE(forward.has_value());
  const std::uint32_t forward_end = plan_event_cycles(forward->sender).value();

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(receive).has_value());
  ASSERT_TRUE(builder.append_scheduled_row(forward->sender).has_value());
  EXPECT_EQ(builder.event_cycles(), forward_end);
  // finish(300) pads the program so that its words sum to 300 cycles.
  const auto program = std::move(builder).finish(300);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(plan_event_cycles(*program), 300u);
  // The send word issues at the same cycle as in the forward row alone.
  const auto cycle_before_send = [](const auto& words) {
    std::uint32_t cycles = 0;
    for (const std::uint32_t word : words) {
      if ((word & 0xF8000000u) == 0x78000000u) return cycles;
      cycles += instruction_advance(word);
    }
    return cycles;
  };
  EXPECT_EQ(cycle_before_send(*program), cycle_before_send(forward->sender));
}

// The last cycle the n-th word of a class occupies: where a delay acts, or
// where a send puts its last word on the bus.
std::uint32_t action_cycle(const Words& program, std::uint32_t mask, std::uint32_t match, int n = 0) {
  // n counts down by post-decrement, so n = 0 takes the first match. cycle + advance - 1 is the
  // last cycle the word occupies, e.g. a 16-word send starting at 140 gives 155.
  std::uint32_t cycle = 0;
  for (const std::uint32_t word : program) {
    const std::uint32_t advance = instruction_advance(word);
    if ((word & mask) == match && n-- == 0) return cycle + advance - 1;
    cycle += advance;
  }
  // With no match the test fails and 0 is returned, so the caller's comparison still runs.
  ADD_FAILURE() << "no such word";
  return 0;
}

// The exchange round trip of 16 words: logical 0 (physical 0) sends to
// logical 1 (physical 2) point-to-point, which sends it back in a second slot
// one cycle past the first slot's horizon. Tile 2 lands its copy at cycle
// 164, tile 0 at 239, and both programs end at 261.
TEST(PlanProgramBuilder, ExchangeRoundTripKeepsEveryEventsCycle) {
  const Topology topology = Topology::m280();
  const auto there = topology.point_to_point(0, 1, 16);
  ASSERT_TRUE(there.has_value());
  const ExchangeRow there_receiver = *finalize_point_receiver(there->receiver, 0);
  // The second slot starts one cycle after the later of the two first-slot rows, at 187.
  const std::uint32_t first_horizon =
      std::max(plan_event_cycles(there->sender).value(), plan_event_cycles(there_receiver).value());
  ASSERT_EQ(first_horizon, 186u);
  const auto back = topology.multicast(1, std::vector<std::uint16_t>{0}, 16, first_horizon + 1);
  ASSERT_TRUE(back.has_value());
  // The common horizon is the latest end of all four rows, so both finished programs end at 261.
  const std::uint32_t horizon =
      std::max({first_horizon, plan_event_cycles(back->sender).value(), plan_event_cycles(back->receivers[0]).value()});
  ASSERT_EQ(horizon, 261u);

  PlanProgramBuilder tile_0;
  PlanProgramBuilder tile_2;
  // Rows go to each tile in slot order: tile 0 sends and then receives, tile 2 receives and then
  // sends.
  ASSERT_TRUE(tile_0.append_scheduled_row(there->sender).has_value());
  ASSERT_TRUE(tile_2.append_scheduled_row(there_receiver).has_value());
  ASSERT_TRUE(tile_2.append_scheduled_row(back->sender).has_value());
  ASSERT_TRUE(tile_0.append_scheduled_row(back->receivers[0]).has_value());
  const auto program_0 = std::move(tile_0).finish(horizon);
  const auto program_2 = std::move(tile_2).finish(horizon);
  ASSERT_TRUE(program_0.has_value());
  ASSERT_TRUE(program_2.has_value());

  EXPECT_EQ(plan_event_cycles(*program_0), 261u);
  EXPECT_EQ(plan_event_cycles(*program_2), 261u);
  EXPECT_EQ(action_cycle(*program_0, 0xF8000000, 0x78000000), 140u + 15) << "send of slot 1 (its last word)";
  // The mask 0xFC000000 picks XPIC words (0x64000000 form) and PIC words (0x60000000 form), as in
  // the encoder tests. Tile 0's XPIC acts at 187, the first cycle of the second slot.
  EXPECT_EQ(action_cycle(*program_2, 0xFC000000, 0x64000000), 112u) << "tile 2 connects";
  EXPECT_EQ(action_cycle(*program_2, 0xFC000000, 0x60000000), 164u) << "tile 2 lands";
  EXPECT_EQ(action_cycle(*program_2, 0xF8000000, 0x78000000), 216u + 15) << "send of slot 2 (its last word)";
  EXPECT_EQ(action_cycle(*program_0, 0xFC000000, 0x64000000), 187u) << "tile 0 connects";
  EXPECT_EQ(action_cycle(*program_0, 0xFC000000, 0x60000000), 239u) << "tile 0 lands";
}

TEST(PlanEventCycles, SumsAdvances) {
  // sans(0), 0x41800001 and the return word take no cycles. delay(9) plus a one-word send gives 10
  // + 1 = 11.
  EXPECT_EQ(plan_event_cycles(ExchangeRow{0x40C00000, 0x41800001, 0x43A00000}), 0u) << "the idle row";
  EXPECT_EQ(plan_event_cycles(Words{}), 0u);
  EXPECT_EQ(plan_event_cycles(Words{delay(9), 0x78000001, 0x43A00000}), 11u);
  const Words overflowing(0x2001, 0x40A7FFFF);  // 0x2001 x 0x80000 > 2^32
  EXPECT_EQ(plan_event_cycles(overflowing), std::unexpected(ExchangeError::schedule("plan event horizon overflow")));
}

struct AdvanceCase {
  const char* what;
  std::uint32_t word;
  std::uint32_t advance;
  std::expected<std::uint32_t, ExchangeError> result;
};

// The requested advance is stored as advance - 1, so 11 gives delay(10). Limits are 0x80000 for a
// delay, 4096 for XPIC and 128 for PIC, and the other XPIC and PIC fields are kept. Zero is
// refused, send and send_off words are refused as not delays, and any refused call leaves the word
// unchanged.
TEST(SetInstructionAdvance, RewritesOnlyTheCycleField) {
  const auto refused = [](StaticText text) { return std::unexpected(ExchangeError::schedule(text)); };
  const AdvanceCase cases[] = {
      {"delay", delay(130), 11, 0x40A0000A},
      {"largest delay", delay(0), 0x80000, 0x40A7FFFF},
      {"delay too long", delay(0), 0x80001, refused("delay advance overflow")},
      {"XPIC largest", delay_xpic(0, 1, 0x1ABC), 4096, delay_xpic(0xFFF, 1, 0x1ABC)},
      {"XPIC too long", delay_xpic(0, 0, 0), 4097, refused("XPIC delay advance overflow")},
      {"PIC largest", delay_pic(0, 1, 0x3ABCD), 128, delay_pic(0x7F, 1, 0x3ABCD)},
      {"PIC too long", delay_pic(0, 0, 0), 129, refused("PIC delay advance overflow")},
      {"zero advance", delay(5), 0, refused("zero event advance")},
      {"send", 0x78000001, 1, refused("first scheduled event is not a delay")},
      {"send_off", 0x70200003, 1, refused("first scheduled event is not a delay")},
  };
  for (const AdvanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t word = c.word;
    const auto set = set_instruction_advance(word, c.advance);
    if (c.result) {
      ASSERT_TRUE(set.has_value());
      EXPECT_EQ(word, *c.result);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      EXPECT_EQ(set, std::unexpected(c.result.error()));
      EXPECT_EQ(word, c.word);
    }
  }
}

}  // namespace
}  // namespace qor_exchange
