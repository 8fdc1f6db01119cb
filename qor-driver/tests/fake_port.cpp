/*
 * Implements FakePort's callbacks. The constructor fills a qor_kernel_port with this object as the
 * context and with static functions that recover it through self(), so each call the driver makes
 * lands here. Each call appends one line to trace and works on the public maps that tests fill in
 * before or during a run. Register reads advance the fake clock by read_advance, and register
 * writes run any scripted hook after storing the value.
 */
#include "fake_port.hpp"

#include <qor/driver/kernel_interface.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace qor_driver_test {

using namespace qor_driver;

FakePort::FakePort()
    : port_{QOR_KERNEL_PORT_VERSION, sizeof(qor_kernel_port), this, open, close, ioctl,
            map_window, unmap_window, read32, write32} {}

KernelPort FakePort::port() { return KernelPort{&port_, nullptr}; }

Device FakePort::open_device() {
  auto device = Device::open("/dev/qor0", port(), clock);
  if (!device) ADD_FAILURE() << device.error().message();
  // Clearing after Device::open leaves only the test's own calls in the trace, so expected traces
  // need not list the open sequence.
  trace.clear();
  return std::move(*device);
}

std::vector<std::string> FakePort::lines(std::initializer_list<std::string_view> prefixes) const {
  std::vector<std::string> selected;
  for (const std::string& line : trace) {
    for (std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) {
        selected.push_back(line);
        // The break keeps a line that matches several prefixes from being added twice; lines keep
        // their trace order.
        break;
      }
    }
  }
  return selected;
}

int FakePort::open(void* context, const char* path, int flags) {
  self(context).trace.push_back(fmt::format("open {} 0x{:x}", path, flags));
  return self(context).open_result;
}

int FakePort::close(void* context, int) {
  self(context).trace.push_back("close");
  return 0;
}

int FakePort::map_window(void* context, int, size_t length) {
  self(context).trace.push_back(fmt::format("map 0x{:x}", length));
  return self(context).map_result;
}

int FakePort::unmap_window(void* context, int) {
  self(context).trace.push_back("unmap");
  return 0;
}

int FakePort::ioctl(void* context, int, uint64_t request, uintptr_t arg) {
  FakePort& fake = self(context);
  auto found = fake.ioctl_results.find(request);
  // A request with no scripted result succeeds with 0; a scripted -errno is returned after the
  // request has still been recorded.
  const int result = found == fake.ioctl_results.end() ? 0 : found->second;
  switch (request) {
    case request::icu_mailbox: {
      const auto* argument = reinterpret_cast<const MailboxArgument*>(arg);
      const auto* sent = reinterpret_cast<const MailboxMessage*>(argument->sent);
      fake.trace.push_back(fmt::format("ioctl 0x{:x} mailbox 0x{:x}", request, fmt::join(sent->words, " 0x")));
      // The reply is copied only on success, so a failing mailbox leaves the caller's receive
      // buffer as it was.
      if (result == 0) reinterpret_cast<MailboxMessage*>(argument->received)->words = fake.mailbox_response;
      break;
    }
    case request::set_secondary_qor_id:
      fake.trace.push_back(fmt::format("ioctl 0x{:x} u32 0x{:x}", request, *reinterpret_cast<const std::uint32_t*>(arg)));
      break;
    case request::attach_host_buffer: {
      const auto* data = reinterpret_cast<const AttachBufferData*>(arg);
      fake.trace.push_back(fmt::format("ioctl 0x{:x} attach {} {}", request, data->index, data->size));
      if (result == 0) {
        // Only a successful attach is remembered, keyed by index, so tests can reach the attached
        // memory through attachments.at(index).
        fake.attachments[data->index] = {reinterpret_cast<std::uint8_t*>(data->address), data->size};
      }
      break;
    }
    default:
      fake.trace.push_back(fmt::format("ioctl 0x{:x} 0x{:x}", request, arg));
      // For a single detach, the argument is the index itself rather than a pointer.
      if (result == 0 && request == request::detach_host_buffer) fake.attachments.erase(static_cast<std::uint32_t>(arg));
      if (result == 0 && request == request::detach_all_host_buffers) fake.attachments.clear();
  }
  return result;
}

uint32_t FakePort::read32(void* context, int, uint32_t offset) {
  FakePort& fake = self(context);
  // Advancing before the read lets a wait that polls without sleeping still see time pass when
  // read_advance is set.
  fake.clock.advance(fake.read_advance);
  auto scripted = fake.on_read.find(offset);
  // A scripted read replaces storage; an offset never written reads as 0, because operator[]
  // inserts it.
  const std::uint32_t value = scripted != fake.on_read.end() ? scripted->second() : fake.registers[offset];
  fake.trace.push_back(fmt::format("R 0x{:x} 0x{:x}", offset, value));
  return value;
}

void FakePort::write32(void* context, int, uint32_t offset, uint32_t value) {
  FakePort& fake = self(context);
  fake.trace.push_back(fmt::format("W 0x{:x} 0x{:x}", offset, value));
  // The value is stored before the on_write hook runs, so a hook may overwrite it; the session
  // tests do this to acknowledge a handshake.
  fake.registers[offset] = value;
  if (auto scripted = fake.on_write.find(offset); scripted != fake.on_write.end()) scripted->second(value);
}

}  // namespace qor_driver_test
