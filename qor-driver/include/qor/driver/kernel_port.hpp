// The seam between the driver and the kernel driver: every system call on the
// device node and every window access goes through a qor_kernel_port. The
// default port is Linux; QOR_SIMULATOR may name a library that serves one.
#pragma once

#include <qor/driver/driver_error.hpp>
#include <qor/kernel_port.h>

#include <memory>

namespace qor_driver {

// A port and whatever keeps its context alive (the Linux port makes one
// context per device; a simulator's port lives as long as the process).
struct KernelPort {
  const qor_kernel_port* port = nullptr;
  std::shared_ptr<const void> storage;
};

// The Linux port: open(2), mmap(2) of the window, ioctl(2), volatile loads and
// stores, munmap(2), close(2).
KernelPort linux_kernel_port();

// The port to use for the next device: the Linux port, or the one served by
// the library that QOR_SIMULATOR names. A library that cannot be loaded or
// serves no usable port is an Io error naming it, quoted:
// load QOR simulator "PATH" (why).
Result<KernelPort> select_kernel_port();

}  // namespace qor_driver
