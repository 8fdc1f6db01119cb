// Marks: the host writes a 16-bit mark and the device takes it by making the
// register's low 16 bits read 0. Also the wait for the hardware autoloader.
#include <qor/driver/device.hpp>

#include "poll.hpp"

#include <qor/log.hpp>

#include <fmt/format.h>

namespace qor_driver {
namespace {

constexpr std::uint32_t max_mark = 0xFFFF;
constexpr std::uint32_t autoloader_control = 0x2068;
constexpr std::uint32_t autoloader_busy = 0x100;

}  // namespace

Result<void> Device::set_mark(std::uint32_t mark) const {
  if (mark > max_mark) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  return write_config(reg::hsp_mark, mark);
}

Result<void> Device::wait_mark(std::uint32_t offset, std::uint32_t expected,
                               std::chrono::milliseconds timeout) const {
  const std::string register_text = fmt::format("0x{:x}", offset);
  QOR_LOG_TRACE("qor_driver", "waiting for HSP mark", {"register", register_text},
                {"expected", expected}, {"timeout_ms", static_cast<std::uint64_t>(timeout.count())});
  // An expected value above 0xFFFF is compared unchanged and so never met.
  auto outcome = detail::poll(
      *clock_, timeout, detail::Pause::sleep, [&] { return read_config(offset); },
      [&](std::uint32_t value) { return (value & max_mark) == expected; });
  if (!outcome) return std::unexpected(outcome.error());
  const std::uint32_t observed = outcome->last & max_mark;
  if (!outcome->met) {
    return std::unexpected(DriverError::timeout(
        fmt::format("HSP register 0x{:x}: expected {}, observed {}", offset, expected, observed)));
  }
  QOR_LOG_TRACE("qor_driver", "observed HSP mark", {"register", register_text}, {"observed", observed});
  return {};
}

Result<void> Device::wait_autoloader(std::chrono::milliseconds timeout) const {
  auto outcome = detail::poll(
      *clock_, timeout, detail::Pause::sleep, [&] { return read_config(autoloader_control); },
      [](std::uint32_t value) { return (value & autoloader_busy) == 0; });
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->met) return std::unexpected(DriverError::timeout("hardware autoloader"));
  return {};
}

}  // namespace qor_driver
