/*
 * Tests the device's tile debug reads against FakePort, whose trace records each register access
 * as a line "R address value" or "W address value". script_tile installs write hooks that act as a
 * tile: a stop mask written to register 1 moves running contexts to state 2, a resume mask written
 * to register 6 puts back the state saved at stop, and writing an instruction word to register 3
 * makes register 7 hold the scripted data. Each test compares the exact sequence of accesses with
 * a trace built from R, W and instruction, so the order of accesses is itself under test.
 */
#include "fake_port.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace qor_driver;
using namespace std::chrono_literals;
using qor_driver_test::debug_reg;
using qor_driver_test::FakePort;
using Trace = std::vector<std::string>;

// debug_reg turns a tile and register number into an address; both it and the value print as
// lower-case hex without padding, as the fake's trace lines do.
std::string R(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  return fmt::format("R 0x{:x} 0x{:x}", debug_reg(tile, r), value);
}
std::string W(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  return fmt::format("W 0x{:x} 0x{:x}", debug_reg(tile, r), value);
}
// One debug instruction: arm, context, word, status read.
Trace instruction(std::uint32_t tile, std::uint32_t context, std::uint32_t word, std::uint32_t status = 0) {
  // Register 9 gets 6, register 4 the context, register 3 the instruction word, then register 8 is
  // read; status 0 lets the instruction succeed, while 5 or 0x8 make it fail or stay busy in the
  // tests below.
  return {W(tile, 9, 6), W(tile, 4, context), W(tile, 3, word), R(tile, 8, status)};
}
Trace join(std::initializer_list<Trace> parts) {
  // Parts are appended in the order given, so the joined trace keeps their sequence.
  Trace all;
  for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A tile whose contexts stop at once when asked and go back to the state they
// left when resumed; register 7 returns `data` after each instruction.
void script_tile(FakePort& fake, std::uint32_t tile, std::uint32_t data) {
  // Register 0 packs two state bits per context, context c at bits 2c and 2c+1. Each masked
  // context in state 0 or 1 is saved and set to 2; states 2 and 3 stay as they are. Example:
  // states 0b01 and mask 1 save 1 and leave 0b10.
  fake.on_write[debug_reg(tile, 1)] = [&fake, tile](std::uint32_t mask) {
    std::uint32_t& states = fake.reg(debug_reg(tile, 0));
    for (std::uint32_t c = 0; c < 16; ++c) {
      std::uint32_t state = (states >> (2 * c)) & 3;
      if ((mask >> c & 1) && state < 2) {
        fake.reg(0x1000 + c) = state;  // remembered state, out of the tile's way
        states = (states & ~(3u << (2 * c))) | 2u << (2 * c);
      }
    }
  };
  // Only contexts whose bit is set in the resume mask get their two bits replaced by the state
  // saved at stop.
  fake.on_write[debug_reg(tile, 6)] = [&fake, tile](std::uint32_t resume) {
    std::uint32_t& states = fake.reg(debug_reg(tile, 0));
    for (std::uint32_t c = 0; c < 16; ++c) {
      if (resume >> c & 1) states = (states & ~(3u << (2 * c))) | fake.reg(0x1000 + c) << (2 * c);
    }
  };
  // data is captured by value, so register 7 gets the same value after every instruction whatever
  // word is written.
  fake.on_write[debug_reg(tile, 3)] = [&fake, tile, data](std::uint32_t) { fake.reg(debug_reg(tile, 7)) = data; };
}

// State 3 is treated as completed: registers 1 and 0 are read, the address goes to register 7,
// three instructions run on context 0 and register 7 is read, with no write to register 1 or 6.
TEST(TileDebug, CompletedSupervisorIsReadWithoutStopOrResume) {
  FakePort fake;
  Device device = fake.open_device();
  script_tile(fake, 0, 1);
  fake.reg(debug_reg(0, 0)) = 3;
  ASSERT_EQ(device.read_tile_word(0, 0x58080).value(), 1u);
  EXPECT_EQ(fake.trace, join({{R(0, 1, 0), R(0, 0, 3), W(0, 7, 0x58080)},
                              instruction(0, 0, 0x41010070), instruction(0, 0, 0x01F01000),
                              instruction(0, 0, 0x43008070), {R(0, 7, 1)}}));
}

// From state 1 the device writes stop mask 1, reads state 2 back, runs two instructions, reads
// register 7, clears register 1 and resumes with mask 1; the scripted resume then restores state
// 1.
TEST(TileDebug, RunningContextIsStoppedReadAndResumed) {
  FakePort fake;
  Device device = fake.open_device();
  script_tile(fake, 5, 0x4C074);
  fake.reg(debug_reg(5, 0)) = 1;  // supervisor running
  ASSERT_EQ(device.read_tile_program_counter(5, 0).value(), 0x4C074u);
  EXPECT_EQ(fake.trace, join({{R(5, 1, 0), R(5, 0, 1), W(5, 1, 1), R(5, 0, 2)},
                              instruction(5, 0, 0x41000000), instruction(5, 0, 0x43008070),
                              {R(5, 7, 0x4C074), W(5, 1, 0), W(5, 6, 1)}}));
  EXPECT_EQ(device.tile_context_state(5, 0).value(), 1u);
}

// Register 1 already holds 0x2, so after the read the device writes 0x2 back instead of 0, and the
// trace holds no write to register 6.
TEST(TileDebug, AStopAlreadyRequestedIsRestoredWithoutResume) {
  FakePort fake;
  Device device = fake.open_device();
  script_tile(fake, 0, 0x4C000);
  fake.reg(debug_reg(0, 0)) = 1 << 2;  // worker 1 running, supervisor inactive
  fake.reg(debug_reg(0, 1)) = 0x2;     // someone already asked worker 1 to stop
  ASSERT_TRUE(device.read_tile_program_counter(0, 1));
  const Trace tail(fake.trace.end() - 2, fake.trace.end());
  EXPECT_EQ(tail, (Trace{R(0, 7, 0x4C000), W(0, 1, 0x2)}));
  EXPECT_EQ(fake.lines({fmt::format("W 0x{:x}", debug_reg(0, 6))}), Trace{});
}

TEST(TileDebug, InactiveWorkerServesReadsOnlyWhenAllowed) {
  FakePort fake;
  Device device = fake.open_device();
  script_tile(fake, 2, 0xCAFE);
  // Supervisor running, worker 1 inactive.
  fake.reg(debug_reg(2, 0)) = 1;
  // Worker 1 is inactive, so this read of it writes neither a stop request nor a resume while the
  // supervisor keeps running.
  ASSERT_EQ(device.read_tile_word_from_inactive_context(2, 1, 0x4C000).value(), 0xCAFEu);
  EXPECT_EQ(fake.lines({W(2, 1, 0).substr(0, 9), W(2, 6, 0).substr(0, 9)}), Trace{});

  fake.trace.clear();
  // The ordinary read of the same worker stops it: mask 2 (bit 1 for context 1) is set and then
  // cleared in register 1, and 2 is written to register 6 to resume.
  ASSERT_EQ(device.read_tile_word_from_context(2, 1, 0xE7FFC, false).value(), 0xCAFEu);
  EXPECT_EQ(fake.lines({W(2, 1, 0).substr(0, 9), W(2, 6, 0).substr(0, 9)}),
            (Trace{W(2, 1, 2), W(2, 1, 0), W(2, 6, 2)}));
}

TEST(TileDebug, RefusalsComeBeforeAnyRegisterAccess) {
  // Every case expects an empty trace, so address, context and tile checks all come before any
  // register access. 0x4BFFC lies one word below 0x4C000 and 0xE8000 one word past 0xE7FFC, both
  // read successfully above; 0x4C002 is not word aligned; context 16 lies past 0 to 15.
  const std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, bool, std::string>> cases = {
      {0, 0, 0x4BFFC, false, "invalid device data: invalid tile memory address 0x4bffc"},
      {0, 0, 0xE8000, false, "invalid device data: invalid tile memory address 0xe8000"},
      {0, 0, 0x4C002, false, "invalid device data: invalid tile memory address 0x4c002"},
      {0, 0, 0x4C000, true, "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {0, 16, 0x4C000, false, "invalid device data: tile context 16 out of range"},
      {5120, 0, 0x4C000, false, "invalid device data: configuration offset 0x80004"},
  };
  for (const auto& [tile, context, address, inactive, message] : cases) {
    SCOPED_TRACE(message);
    // Each case gets a fresh fake, so an empty trace belongs to that case alone.
    FakePort fake;
    Device device = fake.open_device();
    auto result = inactive ? device.read_tile_word_from_inactive_context(tile, context, address)
                           : device.read_tile_word_from_context(tile, context, address, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_TRUE(fake.trace.empty());
  }
}

// With status 5 the error carries the whole status in hex, and the trace ends at the status read
// with no further access.
TEST(TileDebug, FailedInstructionReportsTheWholeStatusWord) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(debug_reg(0, 8)) = 5;
  auto result = device.execute_tile_instruction(0, 0, 0x41000000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Invalid(\"TDI instruction failed with status 0x5\")");
  EXPECT_EQ(fake.trace, instruction(0, 0, 0x41000000, 5));
}

// Status 0x8 never clears, so the instruction wait runs out; the trace still ends with register 1
// cleared and context 0 resumed, and its state reads 1 again.
TEST(TileDebug, BusyInstructionTimesOutAndTheContextIsStillRestored) {
  FakePort fake;
  Device device = fake.open_device();
  script_tile(fake, 0, 0);
  fake.reg(debug_reg(0, 0)) = 1;
  fake.reg(debug_reg(0, 8)) = 0x8;
  fake.read_advance = 1ms;  // the wait polls without sleeping
  auto result = device.read_tile_program_counter(0, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device timeout: TDI instruction");
  const Trace tail(fake.trace.end() - 2, fake.trace.end());
  EXPECT_EQ(tail, (Trace{W(0, 1, 0), W(0, 6, 1)}));
  EXPECT_EQ(device.tile_context_state(0, 0).value(), 1u);
}

// With no script, register 0 stays at 1 and the stop never takes; the stop request is the only
// write, and register 1 still holds 1 after the timeout.
TEST(TileDebug, ContextThatNeverStopsLeavesTheStopRequestSet) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(debug_reg(0, 0)) = 1;  // a stop request is never taken
  fake.read_advance = 1ms;
  auto result = device.read_tile_word(0, 0x58080);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device timeout: stopping tile context");
  EXPECT_EQ(fake.lines({"W"}), Trace{W(0, 1, 1)});
  EXPECT_EQ(fake.reg(debug_reg(0, 1)), 1u);
}

// Tracing the bits: context 0 holds 01 and reads 1, context 1 holds 10 and reads 2, context 2
// holds 00 and reads 0, context 3 holds 11 and reads 3, and context 15 (bits 30 and 31) holds 2.
TEST(TileDebug, ContextStateTakesTwoBitsPerContext) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(debug_reg(7, 0)) = 0b11'00'10'01 | 0x2u << 30;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {{0, 1}, {1, 2}, {2, 0}, {3, 3}, {15, 2}};
  for (auto [context, state] : cases) EXPECT_EQ(device.tile_context_state(7, context).value(), state);
}

}  // namespace
