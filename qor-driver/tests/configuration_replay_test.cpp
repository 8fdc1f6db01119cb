/*
 * Tests Device::replay_configuration against FakePort by building images in the format it reads
 * and comparing the recorded register writes and log events. An image is the 8-byte magic, a
 * little-endian count, then count pairs of 8 bytes (offset, value). Malformed headers and size
 * mismatches must be refused before any write. A bad offset partway through stops the replay but
 * keeps the writes already made. read_u32 is checked on its own for byte order and bounds.
 */
#include "fake_port.hpp"

#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace qor_driver;
using qor_driver_test::FakePort;
using Bytes = std::vector<std::uint8_t>;
using Trace = std::vector<std::string>;

// Appends the value little-endian, so 0x100 becomes the bytes 00 01 00 00.
void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// "QORCFG1\0", the count, then the writes.
Bytes image(std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> writes) {
  Bytes bytes = {'Q', 'O', 'R', 'C', 'F', 'G', '1', '\0'};
  // The count is written as given, independent of the pairs, so tests can build images whose count
  // disagrees with their contents.
  put_u32(bytes, count);
  for (auto [offset, value] : writes) {
    put_u32(bytes, offset);
    put_u32(bytes, value);
  }
  return bytes;
}

TEST(ConfigurationReplay, WritesEachPairInFileOrder) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  events.clear();
  // Offset 0x100 appears twice to show that duplicates are replayed in file order, not merged.
  // 0x7FFFC is the last aligned offset in the window.
  ASSERT_TRUE(device.replay_configuration(image(4, {{0x100, 1}, {0x104, 2}, {0x100, 3}, {0x7FFFC, 4}})));
  EXPECT_EQ(fake.trace, (Trace{"W 0x100 0x1", "W 0x104 0x2", "W 0x100 0x3", "W 0x7fffc 0x4"}));
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].message, "replaying device configuration");
  EXPECT_EQ(std::get<std::uint64_t>(*events.events()[0].field("register_writes")), 4u);
}

TEST(ConfigurationReplay, EmptyImageWritesNothing) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  events.clear();
  ASSERT_TRUE(device.replay_configuration(image(0, {})));
  EXPECT_TRUE(fake.trace.empty());
  // The event is logged, with a count of 0, even when nothing is written.
  EXPECT_EQ(std::get<std::uint64_t>(*events.events().at(0).field("register_writes")), 0u);
}

TEST(ConfigurationReplay, MalformedImagesAreRefusedBeforeAnyWrite) {
  Bytes wrong_magic = image(0, {});
  // Index 6 holds the '1' of the magic.
  wrong_magic[6] = '2';
  Bytes no_nul = image(0, {});
  no_nul[7] = ' ';
  Bytes eleven = image(0, {});
  eleven.pop_back();
  Bytes trailing = image(1, {{0x100, 1}});
  trailing.push_back(0);
  // Header faults and size mismatches carry different messages. The last case's count times 8 is
  // exactly 2^32 bytes.
  const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
      {"empty", {}, "bad configuration image"},
      {"eleven bytes", eleven, "bad configuration image"},
      {"wrong magic", wrong_magic, "bad configuration image"},
      {"magic without NUL", no_nul, "bad configuration image"},
      {"count larger than the writes", image(2, {{0x100, 1}}), "bad configuration image size"},
      {"count smaller than the writes", image(1, {{0x100, 1}, {0x104, 2}}), "bad configuration image size"},
      {"trailing byte", trailing, "bad configuration image size"},
      {"count that wraps 32 bits", image(0x20000000, {{0x100, 1}}), "bad configuration image size"},
  };
  for (const auto& [name, bytes, message] : cases) {
    SCOPED_TRACE(name);
    // A fresh fake per case makes an empty trace prove that nothing at all was written.
    FakePort fake;
    Device device = fake.open_device();
    auto result = device.replay_configuration(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), fmt::format("Invalid(\"{}\")", message));
    EXPECT_TRUE(fake.trace.empty());
  }
}

TEST(ConfigurationReplay, StopsAtTheFirstBadOffsetKeepingEarlierWrites) {
  const std::vector<std::tuple<std::uint32_t, const char*>> cases = {
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {0x102, "invalid device data: configuration offset 0x102"}};
  for (const auto& [bad, message] : cases) {
    FakePort fake;
    Device device = fake.open_device();
    // 0x80000 lies past the window and 0x102 is unaligned. The writes before the bad pair stay,
    // and 0x108 is never written.
    auto result = device.replay_configuration(image(4, {{0x100, 1}, {0x104, 2}, {bad, 3}, {0x108, 4}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(fake.trace, (Trace{"W 0x100 0x1", "W 0x104 0x2"}));
  }
}

TEST(ReadU32, ReadsLittleEndianInsideTheBytes) {
  const Bytes bytes = {0x78, 0x56, 0x34, 0x12, 0xAA};
  EXPECT_EQ(read_u32(bytes, 0).value(), 0x12345678u);
  EXPECT_EQ(read_u32(bytes, 1).value(), 0xAA123456u);
  // Offset 2 needs bytes 2 to 5 of a 5-byte buffer. SIZE_MAX checks that offset plus 4 does not
  // wrap into range.
  for (std::size_t offset : {std::size_t{2}, std::size_t{5}, std::size_t{6}, SIZE_MAX}) {
    SCOPED_TRACE(offset);
    auto result = read_u32(bytes, offset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid device data: truncated data");
  }
}

}  // namespace
