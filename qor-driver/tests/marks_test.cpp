/*
 * Checks Device's mark helpers against FakePort and its simulated clock. set_mark writes the mark
 * register only for values up to 0xFFFF. wait_mark polls a register, pausing between reads, until
 * its low 16 bits equal the expected value or the timeout passes, logging the wait and the value
 * seen. wait_autoloader polls 0x2068 until bit 0x100 clears.
 */
#include "fake_port.hpp"

#include <qor/driver/timeouts.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qor_driver;
using namespace std::chrono_literals;
using qor_driver_test::FakePort;
using Trace = std::vector<std::string>;

TEST(SetMark, WritesTheMarkRegisterUpTo0xFFFF) {
  FakePort fake;
  Device device = fake.open_device();
  ASSERT_TRUE(device.set_mark(0xFFFF));
  // 0x10000 is refused without a register write; the trace holds only the first write.
  auto refused = device.set_mark(0x10000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(fake.trace, Trace{"W 0x302c 0xffff"});
}

TEST(WaitMark, OnlyTheLow16BitsCount) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(0x302C) = 0x10000;
  // 0x10000 has low 16 bits of 0, so the first read satisfies the wait.
  ASSERT_TRUE(device.wait_mark(0x302C, 0, timeouts::hsp_mark));
  EXPECT_EQ(fake.trace, Trace{"R 0x302c 0x10000"});
}

TEST(WaitMark, PollsWithAPauseUntilTheDeviceTakesTheMark) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  int reads = 0;
  fake.on_read[0x3030] = [&] { return ++reads < 3 ? 1u : 0u; };
  events.clear();
  const auto start = fake.clock.now();
  ASSERT_TRUE(device.wait_mark(0x3030, 0, timeouts::host_call_handshake));
  EXPECT_EQ(fake.trace, (Trace{"R 0x3030 0x1", "R 0x3030 0x1", "R 0x3030 0x0"}));
  // Three reads with a pause between each pair advance the fake clock by exactly two poll
  // intervals.
  EXPECT_EQ(fake.clock.now() - start, 2 * timeouts::poll_interval);
  ASSERT_EQ(events.events().size(), 2u);
  const auto& waiting = events.events()[0];
  EXPECT_EQ(waiting.message, "waiting for HSP mark");
  EXPECT_EQ(std::get<std::string>(*waiting.field("register")), "0x3030");
  EXPECT_EQ(std::get<std::uint64_t>(*waiting.field("expected")), 0u);
  // host_call_handshake is 10000 ms.
  EXPECT_EQ(std::get<std::uint64_t>(*waiting.field("timeout_ms")), 10000u);
  EXPECT_EQ(events.events()[1].message, "observed HSP mark");
  EXPECT_EQ(std::get<std::uint64_t>(*events.events()[1].field("observed")), 0u);
}

TEST(WaitMark, TimesOutWithTheLastValueRead) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(0x3030) = 0x20001;
  const auto start = fake.clock.now();
  auto result = device.wait_mark(0x3030, 0, timeouts::host_call_handshake);
  ASSERT_FALSE(result);
  // The reported value is the masked one: 0x20001 shows as 1.
  EXPECT_EQ(result.error().debug(), "Timeout(\"HSP register 0x3030: expected 0, observed 1\")");
  EXPECT_GE(fake.clock.now() - start, timeouts::host_call_handshake);
  // The loop stops at the first read past the timeout, so the overrun stays under two poll
  // intervals.
  EXPECT_LT(fake.clock.now() - start, timeouts::host_call_handshake + 2 * timeouts::poll_interval);
}

TEST(WaitMark, ZeroTimeOutStillReadsOnceAndTakesAPresentValue) {
  FakePort fake;
  Device device = fake.open_device();
  // A zero timeout still reads once, so a present 0 succeeds and a present 1 fails without a
  // second read.
  ASSERT_TRUE(device.wait_mark(0x302C, 0, 0ms));
  fake.reg(0x302C) = 1;
  auto result = device.wait_mark(0x302C, 0, 0ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(fake.trace, (Trace{"R 0x302c 0x0", "R 0x302c 0x1"}));
}

TEST(WaitMark, AnExpectedValueAbove0xFFFFIsNeverMet) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(0x302C) = 0x10000;
  // Masked values never exceed 0xFFFF, so 65536 can never match; the register's 0x10000 is
  // reported as 0.
  auto result = device.wait_mark(0x302C, 0x10000, 1ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device timeout: HSP register 0x302c: expected 65536, observed 0");
}

TEST(WaitAutoloader, WaitsForTheBusyBitToClear) {
  FakePort fake;
  Device device = fake.open_device();
  int reads = 0;
  // 0x10013F has bit 0x100 set and 0x10003F has it clear, so the second read ends the wait.
  fake.on_read[0x2068] = [&] { return ++reads < 2 ? 0x10013Fu : 0x10003Fu; };
  ASSERT_TRUE(device.wait_autoloader(timeouts::hardware_autoloader));
  EXPECT_EQ(fake.trace, (Trace{"R 0x2068 0x10013f", "R 0x2068 0x10003f"}));

  fake.on_read.clear();
  // With bit 0x100 held set, the wait can only end in a timeout.
  fake.reg(0x2068) = 0x100;
  auto busy = device.wait_autoloader(timeouts::hardware_autoloader);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "device timeout: hardware autoloader");
}

}  // namespace
