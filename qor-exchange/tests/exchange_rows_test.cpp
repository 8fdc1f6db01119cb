/*
 * Checks the M280 exchange plans word by word: point-to-point and multicast rows for worked cases,
 * and the cycle their events end on. It also covers the refusals and the error each returns, the
 * row patches for source id and buffer addresses, and the debug log events written when a plan
 * succeeds. Expected rows are zero-padded, and unfinalised point receivers carry their patch index
 * in word 0.
 */
#include <qor/exchange/exchange_row.hpp>
#include <qor/exchange/instructions.hpp>
#include <qor/exchange/program_builder.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qor_exchange {
namespace {

// Built once on first use and shared by every test here.
const Topology& m280() {
  static const Topology topology = Topology::m280();
  return topology;
}

// Sum of the row's word advances; value() throws if the sum overflows.
std::uint32_t events_end(const ExchangeRow& row) { return plan_event_cycles(row).value(); }

// For count 100 the sender splits its send into a send word and a following send_off word, while
// counts 1 and 52 need one send word.
TEST(PointToPoint, WorkedRows) {
  const struct {
    std::uint32_t count;
    ExchangeRow sender;
    ExchangeRow receiver;
  } cases[] = {
      {1,
       {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0}},
      {52,
       {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {100,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    const auto plan = m280().point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->sender, c.sender);
    EXPECT_EQ(plan->receiver, c.receiver);
    // Sender events end at S + count (S = 140); receiver events at R + 58 + P + count (R = 112, P = 0).
    EXPECT_EQ(events_end(plan->sender), 140 + c.count);
    const auto executable = finalize_point_receiver(plan->receiver, 0);
    ASSERT_TRUE(executable.has_value());
    // Example: count 52 ends at 112 + 58 + 52 = 222 once the patch index is dropped.
    EXPECT_EQ(events_end(*executable), 112 + 58 + c.count);
  }
}

// Indices here are into the unfinalised row, whose word 0 is the patch index; count 4148 is the
// largest count accepted.
TEST(PointToPoint, ReceiverPhaseFollowsTheReceiversRow) {
  // Logical 2 is physical 64 (row 1, P = 2); logical 47 is physical 1411 (row 22, P = 44).
  const auto to_row_one = m280().point_to_point(0, 2, 1);
  ASSERT_TRUE(to_row_one.has_value());
  EXPECT_EQ(to_row_one->receiver[4], delay_pic(52, 0, 0));
  const auto to_last_row = m280().point_to_point(0, 47, 4148);
  ASSERT_TRUE(to_last_row.has_value());
  EXPECT_EQ(to_last_row->receiver[3], delay_pic(95, 0, 0));
  EXPECT_EQ(to_last_row->receiver[4], delay_xpic(4095, 0, 0x640));
}

// Count 1 gets a trailing delay with field 4, lasting 5 cycles, and count 5 one with field 0,
// lasting 1, so both end on cycle 6; count 6 needs none.
TEST(PointToPoint, ShortEarlySendLastsAtLeastSixCycles) {
  // Logical 780 is physical 1440, whose mux time to physical 0 is the largest
  // (112): S = 0, no start delay, and the send leaves in direction 2.
  const struct {
    std::uint32_t count;
    ExchangeRow sender;
  } cases[] = {
      {1, {0x41800003, 0x78000002, 0x40A00004, 0x43A00000, 0, 0, 0, 0, 0}},
      {5, {0x41800003, 0x78800002, 0x40A00000, 0x43A00000, 0, 0, 0, 0, 0}},
      {6, {0x41800003, 0x78A00002, 0x43A00000, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    const auto plan = m280().point_to_point(780, 0, c.count);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender, c.sender);
    EXPECT_EQ(events_end(plan->sender), 6u);
  }
}

struct RefusedPlan {
  const char* what;
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
  ExchangeError error;
};

// The first case has both a zero count and equal tiles, so it shows that the count is checked
// before the tiles.
TEST(PointToPoint, Refusals) {
  const RefusedPlan cases[] = {
      {"count 0 before any tile check", 5, 5, 0, ExchangeError::count(0)},
      {"count 4149", 0, 1, 4149, ExchangeError::count(4149)},
      {"same tile", 5, 5, 1, ExchangeError::duplicate_tile()},
      {"sender outside", 1472, 1, 1, ExchangeError::tile(1472)},
      {"receiver outside", 0, 2000, 1, ExchangeError::tile(2000)},
  };
  for (const RefusedPlan& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m280().point_to_point(c.sender, c.receiver, c.count), std::unexpected(c.error));
  }
}

// Multicast receiver rows have no patch index and start with the entry word. Receiver 0 (logical
// 1) waits R = 3 in its first XPIC delay; receiver 1 (logical 2, row 1, P = 2) waits R = 0.
TEST(Multicast, WorkedRows) {
  const auto plan = m280().multicast(0, std::vector<std::uint16_t>{1, 2}, 1, 0);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->sender, (ExchangeRow{0x41800003, 0x40A0001E, 0x78000003, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0], (ExchangeRow{0x41800003, 0x6400C000, 0x61994000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1], (ExchangeRow{0x41800003, 0x64000000, 0x61A94000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
  // Multicast count-1 receivers end at R + 59 + P.
  EXPECT_EQ(events_end(plan->receivers[0]), 3u + 59);
  EXPECT_EQ(events_end(plan->receivers[1]), 0u + 59 + 2);
}

// The sender's start S = 228 is written as delay(227) because a delay lasts its field plus one
// cycle; the receiver's R = 200 sits in its first XPIC delay.
TEST(Multicast, SingleReceiverSendsInItsDirectionAndOverflowsOnThree) {
  const auto plan = m280().multicast(0, std::vector<std::uint16_t>{1}, 100, 200);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // S = 28 + 200 = 228, R = 200.
  EXPECT_EQ(plan->sender, (ExchangeRow{0x41800003, delay(227), 0x7FE00001, 0x74600003, 0x43A00000, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 1u);
  EXPECT_EQ(plan->receivers[0],
            (ExchangeRow{0x41800003, delay_xpic(200, 0, 0), 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0}));
}

// Receiver rows follow the order passed in: logical 2's row, starting with R = 0, comes first.
TEST(Multicast, KeepsTheReceiverOrder) {
  const auto plan = m280().multicast(0, std::vector<std::uint16_t>{2, 1}, 1, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->receivers[0][1], 0x64000000u);
  EXPECT_EQ(plan->receivers[1][1], 0x6400C000u);
}

// With two receivers S = 31 + offset, so offset 4000 puts delay(4030) in the sender. The receive
// starts 4003 and 4000 stay at or under 4095, the largest value the 12-bit XPIC field holds.
TEST(Multicast, LatestStartsAreAccepted) {
  const auto plan = m280().multicast(0, std::vector<std::uint16_t>{1, 2}, 10, 4000);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->sender[1], delay(4030));
  EXPECT_EQ(plan->receivers[0][1], delay_xpic(4003, 0, 0));
  EXPECT_EQ(plan->receivers[1][1], delay_xpic(4000, 0, 0));
}

struct RefusedMulticast {
  const char* what;
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t offset;
  ExchangeError error;
};

// A receiver outside the topology counts as a bad receiver set, unlike a sender outside, which is
// a tile error. Offset 4065 plus the two-receiver start of 31 gives 4096, one past the largest
// start, and offset 0xFFFFFFFF overflows into the same refusal.
TEST(Multicast, Refusals) {
  const RefusedMulticast cases[] = {
      {"count 0", 0, {1}, 0, 0, ExchangeError::count(0)},
      {"sender outside", 1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {"no receivers", 0, {}, 1, 0, ExchangeError::receiver_set()},
      {"receiver twice", 0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {"receiver is the sender", 0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {"receiver outside", 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"start above 4095", 0, {1, 2}, 1, 4065, ExchangeError::schedule("multicast start cycle")},
      {"start overflows", 0, {1, 2}, 1, 0xFFFFFFFF, ExchangeError::schedule("multicast start cycle")},
      // Logical 780 is physical 1440, whose mux time to 0 is 112: R = 4112.
      {"receive above 4095", 780, {0}, 1, 4000, ExchangeError::schedule("multicast receive cycle")},
  };
  for (const RefusedMulticast& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m280().multicast(c.sender, c.receivers, c.count, c.offset), std::unexpected(c.error));
  }
}

// Finalising with source 0 shifts the row down one word; source 1409 (0x581) lands in the low bits
// of word 1, the word named by patch index 1. Index 8 is refused because it would point at the
// zero slot left after the shift, and 0x2000 exceeds the 13-bit source field.
TEST(RowPatching, FinalizePointReceiver) {
  const ExchangeRow unfinalised = m280().point_to_point(0, 1, 1)->receiver;
  EXPECT_EQ(finalize_point_receiver(unfinalised, 0),
            (ExchangeRow{0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0}));
  EXPECT_EQ(finalize_point_receiver(unfinalised, 1409)->at(1), 0x641C0581u);

  ExchangeRow bad_index = unfinalised;
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 0),
            std::unexpected(ExchangeError::schedule("point receiver patch index")));
  EXPECT_EQ(finalize_point_receiver(unfinalised, 0x2000),
            std::unexpected(ExchangeError::schedule("point receiver patch index")));
}

// Example: 0x60000 is word 0x18000, which sets bits 3 to 20 to 0xC0000. 0x60002 is unaligned and
// 0x100000 is word 0x40000, past 0x3FFFF; both refusals leave the row unchanged, and a zero row
// has no send word to patch.
TEST(RowPatching, SenderAddress) {
  const ExchangeRow sender = m280().point_to_point(0, 1, 100)->sender;
  ExchangeRow patched = sender;
  ASSERT_TRUE(patch_sender_address(patched, 0x60000).has_value());
  EXPECT_EQ(patched[2], 0x7FEC0001u);
  EXPECT_EQ(patched[3], sender[3]) << "the send_off keeps base 0";

  ExchangeRow one_word = m280().point_to_point(0, 1, 1)->sender;
  ASSERT_TRUE(patch_sender_address(one_word, 0x60000).has_value());
  EXPECT_EQ(one_word[2], 0x780C0001u);

  for (const std::uint32_t address : {0x60002u, 0x100000u}) {
    ExchangeRow row = sender;
    EXPECT_EQ(patch_sender_address(row, address), std::unexpected(ExchangeError::address(address)));
    EXPECT_EQ(row, sender);
  }
  ExchangeRow zeros{};
  EXPECT_EQ(patch_sender_address(zeros, 0x60000), std::unexpected(ExchangeError::address(0x60000)));
}

// 0x50040 is word offset 0x10 and 0x57FFC the last offset 0x1FFF, each ORed with the landing bits
// 0x14000. 0x58000 is one word past the window, 0x4FFFC lies below it, and 0x50002 is unaligned.
TEST(RowPatching, ReceiverAddress) {
  const ExchangeRow receiver = *finalize_point_receiver(m280().point_to_point(0, 1, 1)->receiver, 0);
  ExchangeRow patched = receiver;
  ASSERT_TRUE(patch_receiver_address(patched, 0x50040).has_value());
  EXPECT_EQ(patched[3], 0x61914010u);
  patched = receiver;
  ASSERT_TRUE(patch_receiver_address(patched, 0x57FFC).has_value());
  EXPECT_EQ(patched[3], 0x61915FFFu);

  for (const std::uint32_t address : {0x58000u, 0x4FFFCu, 0x50002u}) {
    ExchangeRow row = receiver;
    EXPECT_EQ(patch_receiver_address(row, address), std::unexpected(ExchangeError::address(address)));
    EXPECT_EQ(row, receiver);
  }
  ExchangeRow zeros{};
  EXPECT_EQ(patch_receiver_address(zeros, 0x50000), std::unexpected(ExchangeError::address(0x50000)));
}

// An all-ones operand shows that only bits 13, 15 and 17 survive next to the landing flags
// 0x14000, with offset 0 at the window base.
TEST(RowPatching, ReceiverPatchKeepsOperandBits13_15_17) {
  ExchangeRow row{0x41800003, delay_pic(10, 1, 0x3FFFF), return_word};
  ASSERT_TRUE(patch_receiver_address(row, 0x50000).has_value());
  EXPECT_EQ(row[1], delay_pic(10, 1, 0x2A000 | 0x14000));
}

// The multicast receive word already holds 0x14000, so patching only adds offset 0x10.
TEST(RowPatching, MulticastRowsCarryTheLandingFlagsFromTheStart) {
  ExchangeRow row = m280().multicast(0, std::vector<std::uint16_t>{1, 2}, 1, 0)->receivers[0];
  ASSERT_TRUE(patch_receiver_address(row, 0x50040).has_value());
  EXPECT_EQ(row[2], 0x61994010u);
}

// A missing or non-unsigned field yields all ones, so the comparison fails instead of reading a
// wrong alternative.
std::uint64_t unsigned_field(const qor_log::CapturedEvent& event, std::string_view name) {
  const qor_log::Value* value = event.field(name);
  return value != nullptr && std::holds_alternative<std::uint64_t>(*value) ? std::get<std::uint64_t>(*value) : ~0ull;
}

std::vector<std::string> field_names(const qor_log::CapturedEvent& event) {
  std::vector<std::string> names;
  for (const auto& field : event.fields) names.push_back(field.first);
  return names;
}

// Clearing first drops events left by earlier tests in the shared capture. Each of the two
// successful plans logs one event and the two refused calls log none; the multicast receivers are
// logged as display text.
TEST(ExchangeLog, PlansAreLoggedOnSuccessOnly) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  ASSERT_TRUE(m280().point_to_point(0, 1, 7).has_value());
  ASSERT_TRUE(m280().multicast(3, std::vector<std::uint16_t>{1, 2}, 9, 4).has_value());
  ASSERT_FALSE(m280().point_to_point(0, 0, 7).has_value());
  ASSERT_FALSE(m280().multicast(0, std::vector<std::uint16_t>{}, 9, 4).has_value());

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, qor_log::Level::debug);
  EXPECT_EQ(events[0].target, "qor_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(unsigned_field(events[0], "sender_logical"), 0u);
  EXPECT_EQ(unsigned_field(events[0], "receiver_logical"), 1u);
  EXPECT_EQ(unsigned_field(events[0], "count"), 7u);
  EXPECT_EQ(field_names(events[0]), (std::vector<std::string>{"sender_logical", "receiver_logical", "count"}));

  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  EXPECT_EQ(unsigned_field(events[1], "sender_logical"), 3u);
  const auto* receivers = std::get_if<qor_log::Display>(events[1].field("receiver_logical"));
  ASSERT_NE(receivers, nullptr);
  EXPECT_EQ(receivers->text, "[1, 2]");
  EXPECT_EQ(unsigned_field(events[1], "count"), 9u);
  EXPECT_EQ(unsigned_field(events[1], "schedule_offset"), 4u);
  EXPECT_EQ(field_names(events[1]),
            (std::vector<std::string>{"sender_logical", "receiver_logical", "count", "schedule_offset"}));
}

}  // namespace
}  // namespace qor_exchange
