// Blocks every signal for the calling thread before the device is opened, so
// that no handler interrupts the device's request and polling sequences. The
// mask is never restored.
#include <qor/driver/device.hpp>

#include <csignal>
#include <pthread.h>

namespace qor_driver {

Result<void> block_device_interrupt_signals() {
  constexpr const char* operation = "block device interrupt signals";
  sigset_t signals{};
  if (::sigfillset(&signals) != 0) return std::unexpected(io_error(operation));
  if (int result = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); result != 0) {
    return std::unexpected(DriverError::io(operation, result));
  }
  return {};
}

}  // namespace qor_driver
