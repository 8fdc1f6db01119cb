// Replays arbitrary bytes as a device configuration image and compares the
// outcome with a plain reading of the format: a malformed header or length
// writes nothing, a bad offset stops the replay after the writes before it,
// and a good image leaves the last value written to every register.
#include "memory_port.hpp"

#include <qor/driver/device.hpp>
#include <qor/driver/kernel_interface.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>

namespace {

std::uint32_t little_endian_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

struct Expected {
  bool accepted = false;
  std::size_t writes = 0;
  std::map<std::uint32_t, std::uint32_t> registers;  // last value per offset
};

Expected read_image(const std::uint8_t* data, std::size_t size) {
  Expected expected;
  if (size < 12 || std::memcmp(data, "QORCFG1", 8) != 0) return expected;
  const std::uint32_t count = little_endian_u32(data + 8);
  if (size != 12 + 8 * static_cast<std::uint64_t>(count)) return expected;
  for (std::size_t at = 12; at < size; at += 8) {
    const std::uint32_t offset = little_endian_u32(data + at);
    if (offset % 4 != 0 || offset > qor_driver::last_config_offset) return expected;
    expected.registers[offset] = little_endian_u32(data + at + 4);
    ++expected.writes;
  }
  expected.accepted = true;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto port = std::make_unique<qor_fuzz::MemoryPort>();
  auto device = port->open_device();
  const bool accepted = device.replay_configuration(std::span(data, size)).has_value();

  const Expected expected = read_image(data, size);
  if (accepted != expected.accepted || port->writes() != expected.writes) std::abort();
  for (const auto& [offset, value] : expected.registers) {
    if (port->word(offset) != value) std::abort();
  }
  return 0;
}
