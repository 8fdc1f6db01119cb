/*
 * Tests pinned host buffers and the device's attach and detach requests through FakePort. Request
 * 0xC008ED0B attaches, 0xC008ED0C detaches one index and 0xED12 detaches all. Size limits are
 * checked before any request is sent. BufferAttachment ties one attach to the lifetime of an
 * object.
 */
#include "fake_port.hpp"

#include <qor/driver/host_buffer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using namespace qor_driver;
using qor_driver_test::FakePort;
using Trace = std::vector<std::string>;

TEST(HostBuffer, IsZeroFilledAndWritable) {
  // A size that is not a page multiple, so the test shows that the usable span is exactly the size
  // asked for.
  auto buffer = HostBuffer::create(3 * 4096 + 5);
  ASSERT_TRUE(buffer);
  auto bytes = buffer->bytes_mut();
  ASSERT_EQ(bytes.size(), 3u * 4096 + 5);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  bytes.back() = 0xA5;
  EXPECT_EQ(buffer->bytes_mut().back(), 0xA5);
}

TEST(HostBuffer, ZeroBytesIsTheRefusedMapping) {
  // Zero bytes fails as an I/O error with EINVAL, under the name of the allocation operation.
  auto buffer = HostBuffer::create(0);
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().message(), "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(AttachBuffer, SizeChecksComeBeforeTheRequest) {
  FakePort fake;
  Device device = fake.open_device();
  std::uint8_t byte = 0;
  // 0xFFFFFFFF is accepted and passed through unchanged; one byte more is refused, as is 0, and
  // neither refused call reaches the kernel port.
  ASSERT_TRUE(device.attach_buffer(3, &byte, 0xFFFFFFFF));
  EXPECT_EQ(fake.trace, Trace{"ioctl 0xc008ed0b attach 3 4294967295"});
  EXPECT_EQ(fake.attachments.at(3).address, &byte);

  fake.trace.clear();
  auto too_large = device.attach_buffer(3, &byte, 0x100000000);
  auto empty = device.attach_buffer(3, &byte, 0);
  EXPECT_EQ(too_large.error().message(), "invalid device data: host buffer too large");
  EXPECT_EQ(empty.error().message(), "invalid device data: empty host buffer");
  EXPECT_TRUE(fake.trace.empty());
}

TEST(AttachBuffer, RequestFailuresAreNamed) {
  FakePort fake;
  Device device = fake.open_device();
  std::uint8_t byte = 0;
  // Each request is scripted to fail separately, so every message names its own operation.
  fake.ioctl_results[0xC008ED0B] = -EFAULT;
  fake.ioctl_results[0xED12] = -EPROTO;
  fake.ioctl_results[0xC008ED0C] = -ENOENT;
  EXPECT_EQ(device.attach_buffer(0, &byte, 1).error().message(), "attach host buffer: Bad address (os error 14)");
  EXPECT_EQ(device.detach_all_buffers().error().message(),
            "detach all host buffers: Protocol error (os error 71)");
  device.detach_buffer(9);  // never an error
  // detach_buffer sends the index as the raw request argument.
  EXPECT_EQ(fake.trace.back(), "ioctl 0xc008ed0c 0x9");
}

TEST(BufferAttachment, DetachesItsIndexWhenDropped) {
  FakePort fake;
  Device device = fake.open_device();
  auto buffer = HostBuffer::create(4096);
  ASSERT_TRUE(buffer);
  {
    auto attachment = BufferAttachment::create(device, 0, buffer->bytes_mut().data(), 4096);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(fake.attachments.size(), 1u);
  }
  // Leaving the scope destroys the attachment, which sends the detach for index 0 and empties the
  // fake's attachment map.
  EXPECT_EQ(fake.trace, (Trace{"ioctl 0xc008ed0b attach 0 4096", "ioctl 0xc008ed0c 0x0"}));
  EXPECT_TRUE(fake.attachments.empty());
}

TEST(BufferAttachment, FailedAttachLeavesNothingToDetach) {
  FakePort fake;
  Device device = fake.open_device();
  fake.ioctl_results[0xC008ED0B] = -EBUSY;
  std::uint8_t byte = 0;
  auto attachment = BufferAttachment::create(device, 0, &byte, 1);
  ASSERT_FALSE(attachment);
  // Only the attach appears in the trace: a failed create owns nothing, so no detach is sent.
  EXPECT_EQ(fake.trace, Trace{"ioctl 0xc008ed0b attach 0 1"});
}

}  // namespace
