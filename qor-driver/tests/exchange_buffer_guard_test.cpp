/*
 * Tests the exchange-buffer helpers and ExchangeBufferGuard against FakePort's trace. Creating the
 * guard reads register 0x2000, parks all sixteen instances and writes 0x2000 with some bits
 * cleared. Restoring writes default control values to every instance and then writes back the
 * saved 0x2000 value. Both restore_all and the guard's destruction restore everything, so an
 * explicit restore is followed by a second one.
 */
#include "fake_port.hpp"

#include <qor/driver/exchange_buffer_guard.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace qor_driver;
using qor_driver_test::FakePort;
using Trace = std::vector<std::string>;

TEST(ExchangeBuffers, InstanceRegistersAndControlValues) {
  const std::vector<std::pair<std::size_t, std::uint32_t>> addresses = {
      {0, 0x5404}, {1, 0x5804}, {7, 0x7004}, {8, 0x1B804}, {15, 0x1D404}};
  // Instances 0 to 7 step by 0x400 from 0x5404, and instances 8 to 15 step by 0x400 from 0x1B804;
  // for example, 0x5404 + 7 * 0x400 = 0x7004.
  for (auto [instance, address] : addresses) EXPECT_EQ(xb::address(instance), address) << instance;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> controls = {
      {0, 0x2}, {1, 0x20820A}, {0x3F, 0x7FFFFFA}, {0x40, 0x2}};
  // Id 0x40 yields the same value as id 0, as these cases expect.
  for (auto [id, value] : controls) EXPECT_EQ(xb::control(id), value) << id;
}

// Builds the expected writes for the first count instances: low for instances below 8 and high for
// the rest.
Trace instance_writes(std::uint32_t low, std::uint32_t high, std::size_t count = 16) {
  Trace writes;
  for (std::size_t i = 0; i < count; ++i) {
    writes.push_back(fmt::format("W 0x{:x} 0x{:x}", xb::address(i), i < 8 ? low : high));
  }
  return writes;
}

Trace join(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Trace restore_everything =
    join({instance_writes(0x2, 0x20820A), {"W 0x2000 0x402", "R 0x2000 0x402"}});

TEST(ExchangeBufferGuard, ParksThenRestoresWhenDropped) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(0x2000) = 0x402;
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    EXPECT_EQ(fake.reg(0x2000), 0u);
  }
  EXPECT_EQ(fake.trace, join({{"R 0x2000 0x402"}, instance_writes(0x7FFFFFA, 0x7FFFFFA),
                              {"W 0x2000 0x0", "R 0x2000 0x0"}, restore_everything}));
}

TEST(ExchangeBufferGuard, PrimaryRestoreAndExplicitRestoreAllThenDrop) {
  FakePort fake;
  Device device = fake.open_device();
  fake.reg(0x2000) = 0xFFFF;
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    fake.trace.clear();
    ASSERT_TRUE(guard->restore_primary());
    EXPECT_EQ(fake.trace, instance_writes(0x2, 0, 8));
    // 0xFFFF with the bits of 0x402 cleared; the same rule turns 0x402 into 0 in the test above,
    // and restore_primary leaves the register as it is.
    EXPECT_EQ(fake.reg(0x2000), 0xFBFDu);
    fake.trace.clear();
    ASSERT_TRUE(guard->restore_all());
  }
  const Trace once = join({instance_writes(0x2, 0x20820A), {"W 0x2000 0xffff", "R 0x2000 0xffff"}});
  EXPECT_EQ(fake.trace, join({once, once}));
}

}  // namespace
