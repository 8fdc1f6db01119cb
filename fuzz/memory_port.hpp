// A device that lives in process memory, for the fuzz targets that need a
// `qor_driver::Device` but fuzz only what happens before the device is
// touched in earnest. Every call succeeds; register stores land in an array.
// An access outside the configuration window or off a word boundary means the
// driver skipped its own offset check, so it stops the run at once.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/driver/kernel_interface.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qor_fuzz {

class MemoryPort {
 public:
  MemoryPort()
      : port_{QOR_KERNEL_PORT_VERSION, sizeof(qor_kernel_port), this, open, close, ioctl, map_window,
              unmap_window, read32, write32} {}
  MemoryPort(const MemoryPort&) = delete;
  MemoryPort& operator=(const MemoryPort&) = delete;

  qor_driver::Device open_device() {
    auto device = qor_driver::Device::open("/dev/qor0", qor_driver::KernelPort{&port_, nullptr}, clock_);
    if (!device) std::abort();
    return std::move(*device);
  }

  std::uint32_t word(std::uint32_t offset) const { return registers_[checked(offset)]; }
  std::size_t writes() const { return writes_; }

 private:
  // Waits never need real time here: nothing the fuzz targets call polls.
  class FrozenClock final : public qor_driver::Clock {
   public:
    time_point now() const override { return {}; }
    void sleep_for(std::chrono::microseconds) const override {}
  };

  static std::size_t checked(std::uint32_t offset) {
    if (offset % 4 != 0 || offset >= qor_driver::config_window_size) std::abort();
    return offset / 4;
  }
  static MemoryPort& self(void* context) { return *static_cast<MemoryPort*>(context); }

  static int open(void*, const char*, int) { return 3; }
  static int close(void*, int) { return 0; }
  static int ioctl(void*, int, uint64_t, uintptr_t) { return 0; }
  static int map_window(void*, int, size_t) { return 0; }
  static int unmap_window(void*, int) { return 0; }
  static uint32_t read32(void* context, int, uint32_t offset) { return self(context).word(offset); }
  static void write32(void* context, int, uint32_t offset, uint32_t value) {
    self(context).registers_[checked(offset)] = value;
    ++self(context).writes_;
  }

  qor_kernel_port port_;
  FrozenClock clock_;
  std::array<std::uint32_t, qor_driver::config_window_size / 4> registers_{};
  std::size_t writes_ = 0;
};

}  // namespace qor_fuzz
