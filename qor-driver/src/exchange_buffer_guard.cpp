// Parking and restoring the exchange buffer control registers and the CCSR.
#include <qor/driver/exchange_buffer_guard.hpp>

namespace qor_driver {
namespace {

constexpr std::uint32_t ccsr = 0x2000;
constexpr std::uint32_t ccsr_streaming_bits = 0x402;  // bits 1 and 10
// How many leading instances restore_primary puts back.
constexpr std::size_t primary_instances = 8;

}  // namespace

// Saves the CCSR first, parks every instance, then clears the streaming bits; an error at any step
// returns before a guard exists.
Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  auto saved_ccsr = device.read_config(ccsr);
  if (!saved_ccsr) return std::unexpected(saved_ccsr.error());
  std::array<std::uint32_t, xb::instance_count> operational{};
  for (std::size_t i = 0; i < xb::instance_count; ++i) {
    // The recorded value uses request id i / 8: instances 0 to 7 get control(0), 8 to 15 get
    // control(1).
    operational[i] = xb::control(static_cast<std::uint32_t>(i / 8));
    if (auto r = device.write_config(xb::address(i), xb::control(xb::parked_request_id)); !r) {
      return std::unexpected(r.error());
    }
  }
  // Clears only bits 1 and 10: a saved 0x40F is written as 0x00D.
  if (auto r = device.write_config(ccsr, *saved_ccsr & ~ccsr_streaming_bits); !r) {
    return std::unexpected(r.error());
  }
  // Read back so that the CCSR write has reached the device before streaming.
  if (auto r = device.read_config(ccsr); !r) return std::unexpected(r.error());
  return ExchangeBufferGuard(device, operational, *saved_ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(other.device_), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {
  // A moved-from guard has no device, so only one destructor restores.
  other.device_ = nullptr;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

// Writes instances 0 to instances - 1 in order and stops at the first failed write, leaving later
// ones parked.
Result<void> ExchangeBufferGuard::restore(std::size_t instances) const {
  for (std::size_t i = 0; i < instances; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  return {};
}

Result<void> ExchangeBufferGuard::restore_primary() const { return restore(primary_instances); }

Result<void> ExchangeBufferGuard::restore_all() const {
  if (auto r = restore(xb::instance_count); !r) return r;
  // The CCSR goes back only after every instance control register has been restored.
  if (auto r = device_->write_config(ccsr, saved_ccsr_); !r) return r;
  if (auto r = device_->read_config(ccsr); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace qor_driver
