// Opening, initialising and releasing the device; checked window accesses,
// the two request forms and the ICU mailbox.
#include <qor/driver/device.hpp>

#include <qor/log.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>

namespace qor_driver {
namespace {

constexpr std::uint32_t icu_reset_request = 0x4078020E;
constexpr std::uint32_t icu_kind_mask = 0xFFFF0000;

}  // namespace

Result<Device> Device::open(std::string_view path) { return open_node(path, std::nullopt, steady_clock()); }

Result<Device> Device::open(std::string_view path, KernelPort port, const Clock& clock) {
  return open_node(path, std::move(port), clock);
}

Result<Device> Device::open_node(std::string_view path, std::optional<KernelPort> given,
                                 const Clock& clock) {
  QOR_LOG_INFO("qor_driver", "opening QOR device", {"path", path});
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string node(path);

  KernelPort port;
  if (given) {
    port = std::move(*given);
  } else {
    auto selected = select_kernel_port();
    if (!selected) return std::unexpected(selected.error());
    port = std::move(*selected);
  }
  const qor_kernel_port& calls = *port.port;

  int handle = calls.open(calls.context, node.c_str(), O_RDWR | O_CLOEXEC);
  if (handle < 0) return std::unexpected(DriverError::io("open QOR device", -handle));

  if (int mapped = calls.map_window(calls.context, handle, config_window_size); mapped != 0) {
    calls.close(calls.context, handle);
    return std::unexpected(DriverError::io("map configuration BAR", -mapped));
  }

  // From here on the device releases itself on every failure.
  Device device(std::move(port), clock, handle);
  if (auto attached = device.ioctl_value(request::attach_qor, 0, "attach QOR"); !attached) {
    return std::unexpected(attached.error());
  }
  if (auto identified = device.ioctl_value(request::set_qor_id, 0, "set QOR ID"); !identified) {
    return std::unexpected(identified.error());
  }
  QOR_LOG_INFO("qor_driver", "QOR device attached", {"path", node});
  return device;
}

Device::Device(Device&& other) noexcept
    : port_(std::move(other.port_)), clock_(other.clock_), handle_(other.handle_) {
  other.handle_ = -1;
}

Device::~Device() {
  if (handle_ < 0) return;
  const qor_kernel_port& calls = *port_.port;
  calls.unmap_window(calls.context, handle_);
  calls.close(calls.context, handle_);
}

Result<void> Device::initialize() {
  QOR_LOG_INFO("qor_driver", "initializing QOR device");
  if (auto r = ioctl_value(request::stop_monitoring, 0, "stop monitoring"); !r) return r;

  MailboxMessage reset;
  reset.words[0] = icu_reset_request;
  auto response = mailbox(reset);
  if (!response) return std::unexpected(response.error());
  if ((response->words[0] & icu_kind_mask) != (icu_reset_request & icu_kind_mask)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = ioctl_value(request::start_monitoring, 0, "start monitoring"); !r) return r;
  if (auto r = ioctl_value(request::accumulate_errors, 0, "accumulate errors"); !r) return r;
  if (auto r = ioctl_value(request::notify_reset, 0, "notify reset"); !r) return r;
  std::uint32_t secondary_id = 0;
  if (auto r = ioctl_pointer(request::set_secondary_qor_id, &secondary_id, "set secondary QOR ID"); !r) {
    return r;
  }
  QOR_LOG_INFO("qor_driver", "QOR device initialized");
  return {};
}

Result<void> Device::check_offset(std::uint32_t offset) const {
  if (offset % 4 != 0 || offset > last_config_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto checked = check_offset(offset); !checked) return std::unexpected(checked.error());
  return port_.port->read32(port_.port->context, handle_, offset);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto checked = check_offset(offset); !checked) return checked;
  port_.port->write32(port_.port->context, handle_, offset, value);
  return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                 std::string_view operation) const {
  int result = port_.port->ioctl(port_.port->context, handle_, request, static_cast<uintptr_t>(value));
  // Ports report -errno; a positive result still counts as a failure.
  if (result != 0) return std::unexpected(DriverError::io(std::string(operation), result < 0 ? -result : EIO));
  return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, void* argument,
                                   std::string_view operation) const {
  return ioctl_value(request, reinterpret_cast<uintptr_t>(argument), operation);
}

Result<MailboxMessage> Device::mailbox(MailboxMessage request) const {
  MailboxMessage response;
  MailboxArgument argument{reinterpret_cast<uintptr_t>(&request), reinterpret_cast<uintptr_t>(&response)};
  if (auto r = ioctl_pointer(request::icu_mailbox, &argument, "ICU mailbox transaction"); !r) {
    return std::unexpected(r.error());
  }
  return response;
}

}  // namespace qor_driver
