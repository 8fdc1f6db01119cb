// Replay of a device configuration image: "QORCFG1" and a NUL byte, a u32
// count, then count pairs of u32 register offset and value, all little-endian
// and nothing else. The writes are performed in file order.
#include <qor/driver/device.hpp>

#include <qor/log.hpp>

#include <algorithm>
#include <array>

namespace qor_driver {
namespace {

constexpr std::array<std::uint8_t, 8> magic = {'Q', 'O', 'R', 'C', 'F', 'G', '1', '\0'};
constexpr std::size_t header_size = 12;
constexpr std::size_t write_size = 8;

}  // namespace

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < header_size || !std::equal(magic.begin(), magic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint32_t count = *read_u32(image, 8);
  QOR_LOG_INFO("qor_driver", "replaying device configuration", {"register_writes", count});
  // 64-bit arithmetic: a count near 2^32 must not wrap into a matching size.
  if (image.size() != header_size + write_size * static_cast<std::uint64_t>(count)) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  for (std::size_t at = header_size; at < image.size(); at += write_size) {
    auto offset = read_u32(image, at);
    auto value = read_u32(image, at + 4);
    if (!offset) return std::unexpected(offset.error());
    if (!value) return std::unexpected(value.error());
    if (auto written = write_config(*offset, *value); !written) return written;
  }
  return {};
}

}  // namespace qor_driver
