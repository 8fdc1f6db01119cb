// The default kernel port: the device node's system calls on Linux. Each port
// made here has its own context holding the window mapping, so every Device
// owns its mapping.
#include <qor/driver/kernel_port.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qor_driver {
namespace {

struct LinuxPort {
  qor_kernel_port port;
  void* window = MAP_FAILED;
  size_t length = 0;
};

LinuxPort& self(void* context) { return *static_cast<LinuxPort*>(context); }

int negative_errno() { return errno != 0 ? -errno : -EIO; }

int port_open(void*, const char* path, int flags) {
  int fd = ::open(path, flags);
  return fd < 0 ? negative_errno() : fd;
}

int port_close(void*, int handle) { return ::close(handle) == 0 ? 0 : negative_errno(); }

int port_ioctl(void*, int handle, uint64_t request, uintptr_t arg) {
  // The kernel contract has no positive results: any nonzero result is a
  // failure, and a stale errno must not be reported for it.
  errno = 0;
  int result = ::ioctl(handle, static_cast<unsigned long>(request), arg);
  return result == 0 ? 0 : negative_errno();
}

int port_map_window(void* context, int handle, size_t length) {
  void* window = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  if (window == MAP_FAILED) return negative_errno();
  self(context).window = window;
  self(context).length = length;
  return 0;
}

int port_unmap_window(void* context, int) {
  LinuxPort& port = self(context);
  if (port.window == MAP_FAILED) return -EINVAL;
  int result = ::munmap(port.window, port.length) == 0 ? 0 : negative_errno();
  port.window = MAP_FAILED;
  return result;
}

volatile uint32_t* word(void* context, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(static_cast<char*>(self(context).window) + offset);
}

uint32_t port_read32(void* context, int, uint32_t offset) { return *word(context, offset); }

void port_write32(void* context, int, uint32_t offset, uint32_t value) { *word(context, offset) = value; }

}  // namespace

KernelPort linux_kernel_port() {
  auto storage = std::make_shared<LinuxPort>();
  storage->port = qor_kernel_port{QOR_KERNEL_PORT_VERSION, sizeof(qor_kernel_port), storage.get(),
                                  port_open, port_close, port_ioctl, port_map_window,
                                  port_unmap_window, port_read32, port_write32};
  return KernelPort{&storage->port, storage};
}

}  // namespace qor_driver
