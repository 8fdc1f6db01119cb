// ExchangeBufferGuard parks the device's 16 exchange buffer instances and
// clears bits 1 and 10 of the CCSR while the loader streams tile images, and
// puts everything back when it is dropped, on every path.
#pragma once

#include <qor/driver/device.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor_driver {

namespace xb {

inline constexpr std::size_t instance_count = 16;
// The request id whose control value parks an instance.
inline constexpr std::uint32_t parked_request_id = 0x3F;

// Control register of exchange buffer instance 0 to 15.
constexpr std::uint32_t address(std::size_t instance) {
  const auto i = static_cast<std::uint32_t>(instance);
  return i < 8 ? 0x5404 + 0x400 * i : 0x19804 + 0x400 * i;
}

// Bit 1, and the low 6 bits of the request id at bits 3, 9, 15 and 21.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

}  // namespace xb

class ExchangeBufferGuard {
 public:
  // Saves the CCSR, parks every instance and clears CCSR bits 1 and 10.
  static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Restores everything, ignoring failures.
  ~ExchangeBufferGuard();

  // Puts instances 0 to 7 back into operation.
  Result<void> restore_primary() const;
  // Puts every instance and the saved CCSR back.
  Result<void> restore_all() const;

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::instance_count> operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  Result<void> restore(std::size_t instances) const;

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, xb::instance_count> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace qor_driver
