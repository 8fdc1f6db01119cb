// A scripted kernel port for the driver's own tests. It records every call as
// one line of text ("W 0x302c 0x1", "ioctl 0xed22 0x0", ...), keeps the window
// as plain register storage unless a test scripts a register, serves the
// requests the driver makes like a well-behaved kernel driver, and runs a
// clock that only moves when the driver sleeps (or, when asked, on every
// register read), so that the device's waits take no real time.
#pragma once

#include <qor/driver/clock.hpp>
#include <qor/driver/device.hpp>
#include <qor/driver/kernel_port.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qor_driver_test {

class FakeClock final : public qor_driver::Clock {
 public:
  time_point now() const override { return now_; }
  void sleep_for(std::chrono::microseconds duration) const override { now_ += duration; }
  void advance(std::chrono::nanoseconds duration) const { now_ += duration; }

 private:
  mutable time_point now_{};
};

struct FakeAttachment {
  std::uint8_t* address;
  std::uint32_t size;
};

class FakePort {
 public:
  FakePort();
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  qor_driver::KernelPort port();
  // A device opened on this port and clock; the trace is cleared afterwards.
  qor_driver::Device open_device();

  // Register storage, and scripted registers: a read returns what on_read
  // gives; a write calls on_write (after storing the value).
  std::uint32_t& reg(std::uint32_t offset) { return registers[offset]; }
  std::map<std::uint32_t, std::uint32_t> registers;
  std::map<std::uint32_t, std::function<std::uint32_t()>> on_read;
  std::map<std::uint32_t, std::function<void(std::uint32_t)>> on_write;

  // Result of a request (0 or -errno), by request number; 0 when absent.
  std::map<std::uint64_t, int> ioctl_results;
  std::array<std::uint32_t, 5> mailbox_response{0x4078020E, 0, 0, 0, 0};
  std::map<std::uint32_t, FakeAttachment> attachments;
  int open_result = 3;
  int map_result = 0;

  // Time that passes on every register read (for waits that never sleep).
  std::chrono::nanoseconds read_advance{0};
  FakeClock clock;

  std::vector<std::string> trace;
  // The trace lines that begin with one of the prefixes.
  std::vector<std::string> lines(std::initializer_list<std::string_view> prefixes) const;

 private:
  static FakePort& self(void* context) { return *static_cast<FakePort*>(context); }
  static int open(void* context, const char* path, int flags);
  static int close(void* context, int handle);
  static int ioctl(void* context, int handle, uint64_t request, uintptr_t arg);
  static int map_window(void* context, int handle, size_t length);
  static int unmap_window(void* context, int handle);
  static uint32_t read32(void* context, int handle, uint32_t offset);
  static void write32(void* context, int handle, uint32_t offset, uint32_t value);

  qor_kernel_port port_;
};

// Offset of debug register r of tile t.
constexpr std::uint32_t debug_reg(std::uint32_t tile, std::uint32_t r) { return 0x30000 + 0x40 * tile + 4 * r; }

}  // namespace qor_driver_test
