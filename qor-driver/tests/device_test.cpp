/*
 * Tests Device opening, initialisation, request results and configuration access against
 * FakePort's recorded calls. Open runs open, map and two requests, and dropping the device unmaps
 * and then closes. Each failing step must release only what was already acquired, in reverse.
 * initialize sends six requests in order and stops at the first failure under that request's name.
 * Configuration offsets are checked before the port is touched.
 */
#include "fake_port.hpp"

#include <qor/driver/device.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace qor_driver;
using qor_driver_test::FakePort;
using Trace = std::vector<std::string>;

const Trace open_sequence = {"open /dev/qor0 0x80002", "map 0x80000", "ioctl 0xc008ed0a 0x0",
                             "ioctl 0xc008ed0e 0x0"};

TEST(DeviceOpen, AttachesThenReleasesInReverseOnDrop) {
  auto& events = qor_log::captured_events();
  events.clear();
  FakePort fake;
  {
    auto device = Device::open("/dev/qor0", fake.port(), fake.clock);
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_EQ(fake.trace, open_sequence);
  }
  Trace expected = open_sequence;
  expected.insert(expected.end(), {"unmap", "close"});
  EXPECT_EQ(fake.trace, expected);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].message, "opening QOR device");
  EXPECT_EQ(events.events()[1].message, "QOR device attached");
  EXPECT_EQ(std::get<std::string>(*events.events()[1].field("path")), "/dev/qor0");
}

// Every case expects an Io error. A failed map is followed by close only, while a failed request
// is followed by unmap and close.
TEST(DeviceOpen, EachFailureReleasesWhatExists) {
  struct Case {
    const char* name;
    std::function<void(FakePort&)> script;
    std::string message;
    Trace trace;
  };
  const std::vector<Case> cases = {
      {"open", [](FakePort& f) { f.open_result = -ENOENT; },
       "open QOR device: No such file or directory (os error 2)", {"open /dev/qor0 0x80002"}},
      {"map", [](FakePort& f) { f.map_result = -ENODEV; },
       "map configuration BAR: No such device (os error 19)",
       {"open /dev/qor0 0x80002", "map 0x80000", "close"}},
      {"attach", [](FakePort& f) { f.ioctl_results[0xC008ED0A] = -EBUSY; },
       "attach QOR: Device or resource busy (os error 16)",
       {"open /dev/qor0 0x80002", "map 0x80000", "ioctl 0xc008ed0a 0x0", "unmap", "close"}},
      {"identity", [](FakePort& f) { f.ioctl_results[0xC008ED0E] = -EINVAL; },
       "set QOR ID: Invalid argument (os error 22)",
       {"open /dev/qor0 0x80002", "map 0x80000", "ioctl 0xc008ed0a 0x0", "ioctl 0xc008ed0e 0x0", "unmap",
        "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort fake;
    c.script(fake);
    auto device = Device::open("/dev/qor0", fake.port(), fake.clock);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), c.message);
    EXPECT_NE(device.error().as<DriverError::Io>(), nullptr);
    EXPECT_EQ(fake.trace, c.trace);
  }
}

TEST(DeviceOpen, PathWithNulIsRefusedAfterTheOpeningEvent) {
  auto& events = qor_log::captured_events();
  events.clear();
  FakePort fake;
  // The 10-byte view holds an embedded NUL. It is refused after the opening event is logged but
  // before any port call.
  auto device = Device::open(std::string_view("/dev/qor\0x", 10), fake.port(), fake.clock);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().debug(), "Invalid(\"NUL in path\")");
  EXPECT_TRUE(fake.trace.empty());
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].message, "opening QOR device");
}

TEST(DeviceOpen, LinuxPortReportsTheSystemErrors) {
  // These cases use the real Linux port and steady clock, so they depend on the host's /dev/null
  // and on /nonexistent not existing.
  auto missing = Device::open("/nonexistent/qor0", linux_kernel_port(), steady_clock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open QOR device: No such file or directory (os error 2)");
  // /dev/null opens but cannot be mapped.
  auto unmappable = Device::open("/dev/null", linux_kernel_port(), steady_clock());
  ASSERT_FALSE(unmappable);
  EXPECT_EQ(unmappable.error().message(), "map configuration BAR: No such device (os error 19)");
}

const Trace initialize_sequence = {
    "ioctl 0xed22 0x0",       "ioctl 0xc008ed1f mailbox 0x4078020e 0x0 0x0 0x0 0x0",
    "ioctl 0xed23 0x0",       "ioctl 0xed24 0x0",
    "ioctl 0x4004ed2d 0x0",   "ioctl 0x4008ed2f u32 0x0"};

TEST(DeviceInitialize, RunsTheRequestsInOrder) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  events.clear();
  ASSERT_TRUE(device.initialize());
  EXPECT_EQ(fake.trace, initialize_sequence);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].message, "initializing QOR device");
  EXPECT_EQ(events.events()[1].message, "QOR device initialized");
}

// The trace is cut after the failing request (i + 1 entries), showing that no later request is
// sent.
TEST(DeviceInitialize, AFailingRequestEndsTheSequenceUnderItsName) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0xED22, "stop monitoring"},     {0xC008ED1F, "ICU mailbox transaction"},
      {0xED23, "start monitoring"},    {0xED24, "accumulate errors"},
      {0x4004ED2D, "notify reset"},    {0x4008ED2F, "set secondary QOR ID"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    FakePort fake;
    Device device = fake.open_device();
    fake.ioctl_results[cases[i].first] = -EIO;
    auto result = device.initialize();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), cases[i].second + ": Input/output error (os error 5)");
    EXPECT_EQ(fake.trace, Trace(initialize_sequence.begin(), initialize_sequence.begin() + i + 1));
  }
}

// Only the upper 16 bits of the first response word are compared, so 0x4078 with any low half is
// accepted. On refusal the trace holds just the stop-monitoring and mailbox requests; the other
// four words (7s) play no part.
TEST(DeviceInitialize, OnlyTheUpperHalfOfTheResponseWordCounts) {
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {0x4078020E, true}, {0x4078FFFF, true}, {0x40780000, true}, {0x4079020E, false}, {0, false}};
  for (auto [word, accepted] : cases) {
    SCOPED_TRACE(word);
    FakePort fake;
    Device device = fake.open_device();
    fake.mailbox_response = {word, 7, 7, 7, 7};
    auto result = device.initialize();
    EXPECT_EQ(result.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(result.error().message(), "invalid device data: unexpected ICU reset response");
      EXPECT_EQ(fake.trace.size(), 2u);
    }
  }
}

TEST(DeviceIoctl, APositiveResultIsAFailure) {
  FakePort fake;
  Device device = fake.open_device();
  // A positive request result is also treated as failure and reported as EIO.
  fake.ioctl_results[0xED23] = 1;
  auto result = device.ioctl_value(0xED23, 0, "start monitoring");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "start monitoring: Input/output error (os error 5)");
}

TEST(DeviceConfig, OffsetsAreCheckedBeforeAnyAccess) {
  // Offsets must be multiples of 4 below 0x80000, so 0x7FFFC is the last valid one. 0xFFFFFFFC
  // shows that an offset near 2^32 is refused rather than wrapped.
  const std::vector<std::pair<std::uint32_t, const char*>> cases = {
      {0x0, nullptr},      {0x7FFFC, nullptr},
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {0x2, "invalid device data: configuration offset 0x2"},
      {0x7FFFD, "invalid device data: configuration offset 0x7fffd"},
      {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"}};
  for (auto [offset, message] : cases) {
    SCOPED_TRACE(offset);
    FakePort fake;
    Device device = fake.open_device();
    // The fake register is set even for refused offsets. Only the device's own accesses are
    // checked through the trace.
    fake.reg(offset) = 0x1234;
    auto read = device.read_config(offset);
    auto written = device.write_config(offset, 7);
    if (message == nullptr) {
      EXPECT_EQ(read.value(), 0x1234u);
      EXPECT_TRUE(written);
      EXPECT_EQ(fake.trace.size(), 2u);
    } else {
      EXPECT_EQ(read.error().message(), message);
      EXPECT_EQ(written.error().message(), message);
      EXPECT_TRUE(fake.trace.empty());
    }
  }
}

}  // namespace
