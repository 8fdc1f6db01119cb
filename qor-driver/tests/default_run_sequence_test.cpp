// The driver's whole part of the default direct test, from opening the device
// to dropping it, checked call by call against the sequence the device
// expects: open, initialise, replay, install the bootloader, stream 23
// batches, sentinel, final mark 23, start the session, one call of three
// phases, read the completion word, release.
#include "fake_port.hpp"
#include "test_packages.hpp"

#include <qor/driver/host_session.hpp>
#include <qor/driver/loader.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace qor_driver;
using namespace qor_driver_test;
using Trace = std::vector<std::string>;

// Appends the entries of more to the end of trace.
void append(Trace& trace, const Trace& more) { trace.insert(trace.end(), more.begin(), more.end()); }

// The first eight writes go to 0x5404 + 0x400 * i with value low; later ones go to 0x19804 + 0x400
// * i with value high. So i = 8 writes 0x1B804, and a count of 8 covers only the low set.
Trace exchange_buffers(std::uint32_t low, std::uint32_t high, std::size_t count = 16) {
  Trace trace;
  for (std::size_t i = 0; i < count; ++i) {
    trace.push_back(fmt::format("W 0x{:x} 0x{:x}", i < 8 ? 0x5404 + 0x400 * i : 0x19804 + 0x400 * i, i < 8 ? low : high));
  }
  return trace;
}

Trace expected_sequence() {
  Trace t = {"open /dev/qor0 0x80002", "map 0x80000", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0",
             "ioctl 0xed22 0x0", "ioctl 0xc008ed1f mailbox 0x4078020e 0x0 0x0 0x0 0x0", "ioctl 0xed23 0x0",
             "ioctl 0xed24 0x0", "ioctl 0x4004ed2d 0x0", "ioctl 0x4008ed2f u32 0x0",
             "W 0x100 0x1", "W 0x104 0x2", "W 0x108 0x3", "W 0x10c 0x4",
             "W 0x2068 0x0"};
  // Each of the eight autoloader reads follows a run of 32 data-port writes, which are filtered
  // out of the observed trace.
  for (int i = 0; i < 8; ++i) t.push_back("R 0x2068 0x0");  // after data port words 31, 63, ..., 255
  append(t, {"W 0x206c 0x2000400", "W 0x2068 0x10013f", "R 0x2068 0x10003f", "W 0x206c 0x209c001",
             "W 0x2068 0xb7f3f", "R 0x2068 0xb7e3f", "W 0x3044 0x800", "ioctl 0xc008ed0b attach 0 42213376",
             "R 0x2000 0x402"});
  append(t, exchange_buffers(0x7FFFFFA, 0x7FFFFFA));
  append(t, {"W 0x2000 0x0", "R 0x2000 0x0"});
  append(t, exchange_buffers(0x2, 0, 8));
  // Each of the 23 batches writes 1 to 0x302c and waits until it reads back 0.
  for (int batch = 0; batch < 23; ++batch) append(t, {"W 0x302c 0x1", "R 0x302c 0x0"});
  // The final write of 0x17 is the startup mark 23 the protocol sets.
  append(t, {"R 0x302c 0x0", "W 0x302c 0x1", "R 0x302c 0x0", "W 0x302c 0x17", "R 0x302c 0x0"});
  for (int restore = 0; restore < 2; ++restore) {
    append(t, exchange_buffers(0x2, 0x20820A));
    append(t, {"W 0x2000 0x402", "R 0x2000 0x402"});
  }
  append(t, {"ioctl 0xc008ed0c 0x0", "W 0x3044 0x800", "W 0x302c 0x1", "R 0x3030 0x0", "ioctl 0xed12 0x0",
             "W 0x3044 0x800", "ioctl 0xc008ed0b attach 1 4096", "W 0x3044 0x800", "ioctl 0xc008ed0b attach 0 4096",
             "W 0x3030 0x1", "R 0x3030 0x0"});
  for (int phase = 0; phase < 3; ++phase) append(t, {"R 0x3030 0x0", "W 0x3030 0x1", "R 0x3030 0x0"});
  // The first read of 0x30000 comes from tile_context_state. read_tile_word then reads the stop
  // mask and the state, finds state 3 already stopped, and writes the address without touching the
  // stop mask.
  append(t, {"R 0x30000 0x3", "R 0x30004 0x0", "R 0x30000 0x3", "W 0x3001c 0x58080"});
  for (std::uint32_t word : {0x41010070u, 0x01F01000u, 0x43008070u}) {
    append(t, {"W 0x30024 0x6", "W 0x30010 0x0", fmt::format("W 0x3000c 0x{:x}", word), "R 0x30020 0x0"});
  }
  // The completion word reads 1, then two release requests run before unmap and close as the
  // device drops.
  append(t, {"R 0x3001c 0x1", "ioctl 0xc008ed0c 0x0", "ioctl 0xc008ed0c 0x1", "unmap", "close"});
  return t;
}

TEST(DefaultRunSequence, MatchesTheDeviceProtocolCallByCall) {
  FakePort fake;
  // 0x402 is preloaded so that the reads of 0x2000 in the trace return that value.
  fake.reg(0x2000) = 0x402;
  fake.reg(0x30000) = 0x3;  // tile 0's supervisor completed
  // Clearing bit 0x100 lets the autoloader wait succeed on its first read. The next two handlers
  // make 0x302C and 0x3030 read 0 right after any write.
  fake.on_write[0x2068] = [&](std::uint32_t value) { fake.reg(0x2068) = value & ~0x100u; };
  fake.on_write[0x302C] = [&](std::uint32_t) { fake.reg(0x302C) = 0; };
  fake.on_write[0x3030] = [&](std::uint32_t) { fake.reg(0x3030) = 0; };
  // Writing the instruction register sets the data register to 1, which is the word read_tile_word
  // returns.
  fake.on_write[0x3000C] = [&](std::uint32_t) { fake.reg(0x3001C) = 1; };

  // This holds the magic, a count of 4, then the pairs (0x100, 1), (0x104, 2), (0x108, 3), (0x10C,
  // 4), matching the first four W lines expected.
  const Bytes config = {'Q', 'O', 'R', 'C', 'F', 'G', '1', 0, 4, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 0, 0, 0,
                        0x04, 0x01, 0, 0, 2, 0, 0, 0, 0x08, 0x01, 0, 0, 3, 0, 0, 0, 0x0C, 0x01, 0, 0, 4, 0, 0, 0};
  qor_package::HostExchange protocol;
  protocol.startup_mark = 23;
  protocol.command_page = 1;
  protocol.pages = {{0, 4096}, {1, 4096}};
  protocol.attach_order = {1, 0};
  protocol.calls = {{"graph", 0, 3, {{0, 64, 0, 64}}, {{0, 128, 0, 64}}}};
  // Every image spans 0x4C010 up to 0x5807C: 50 frames.
  qor_package::Application application = tile_package(1472, 0x5807C - 0x4C010);
  application.host_exchange = protocol;
  {
    // The device lives in this scope, so its unmap and close are already in the trace when it is
    // compared.
    auto device = Device::open("/dev/qor0", fake.port(), fake.clock);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->initialize());
    ASSERT_TRUE(device->replay_configuration(config));
    {
      // The loader is dropped before the session is created.
      auto loader = Loader::create(*device, standard_bootloader());
      ASSERT_TRUE(loader);
      ASSERT_TRUE(loader->load(application, application.host_exchange.startup_mark));
    }
    auto session = HostSession::create(*device, application.host_exchange);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    auto output = session->invoke("graph", Bytes(64, 0x3C));
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, Bytes(64, 0xA5));
    EXPECT_EQ(device->tile_context_state(0, 0).value(), 3u);
    EXPECT_EQ(device->read_tile_word(0, 0x58080).value(), 1u);
  }
  Trace observed;
  for (const std::string& line : fake.trace) {
    // Data-port writes to 0x2070 are left out of the comparison and counted separately below.
    if (!line.starts_with("W 0x2070 ")) observed.push_back(line);
  }
  EXPECT_EQ(observed, expected_sequence());
  EXPECT_EQ(fake.lines({"W 0x2070 "}).size(), 256u);
}

}  // namespace
