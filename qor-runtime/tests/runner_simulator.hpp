// The device simulator for the runner's tests, and small hand-built packages
// whose tiles run one word at 0x4C010 (stop in the completion trap, stop in
// state 2, or wait at a barrier that never completes) and carry a completion
// word and a milestone word at 0x58000.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/driver/loader.hpp>
#include <qor/package/application.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace runner_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* device_path = "/dev/qor0";
inline constexpr std::uint32_t completion_address = 0x58000;

// Tile programs of one word.
inline constexpr std::uint32_t complete = 0x3F000003;  // stop 3: the completion trap
inline constexpr std::uint32_t halt = 0x3F000002;      // stop 2
inline constexpr std::uint32_t stall = 0x41800001;     // sync 1: waits for tiles that never arrive

inline Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes bootloader() { return read_file(QOR_RUNNER_TEST_SDK_ROOT "/bin/qor/tile_bootloader_qor2.elf"); }
inline Bytes configuration() { return read_file(QOR_RUNNER_TEST_CONFIGURATION); }

// Every device this process opens from here on is the simulator's.
inline void use_simulator() { ::setenv("QOR_SIMULATOR", QOR_RUNNER_TEST_SIMULATOR, 1); }

// The simulated device, freshly reset: every tile inactive.
inline qor_driver::Device reset_device() {
  use_simulator();
  auto device = qor_driver::Device::open(device_path);
  EXPECT_TRUE(device) << device.error().message();
  auto initialized = device->initialize();
  EXPECT_TRUE(initialized) << initialized.error().message();
  return std::move(*device);
}

inline void load(const qor_driver::Device& device, const qor_package::Application& package) {
  auto loader = qor_driver::Loader::create(device, bootloader());
  ASSERT_TRUE(loader) << loader.error().message();
  auto loaded = loader->load(package, 1);
  ASSERT_TRUE(loaded) << loaded.error().message();
}

inline Bytes le_words(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

// A tile running `program`, with `completion` in its completion word and
// 0x100 + tile in its milestone word.
inline void add_tile(qor_package::Application& package, std::uint32_t tile, std::uint32_t program,
                     std::uint32_t completion = 1) {
  const std::uint64_t code = package.add_blob(le_words({program}));
  const std::uint64_t data = package.add_blob(le_words({completion, 0x100 + tile}));
  package.tiles.push_back(
      {tile, 0x4C010, 0, completion_address, {{0x4C010, 4, code, 0, 4, 0}, {completion_address, 8, data, 0, 8, 0}}});
}

// The loader takes whole batches of 64 tiles: fills the package up with tiles
// in the completion trap, numbered from `first`.
inline void fill_batch(qor_package::Application& package, std::uint32_t first) {
  for (std::uint32_t tile = first; package.tiles.empty() || package.tiles.size() % 64 != 0; ++tile) {
    add_tile(package, tile, complete);
  }
}

inline qor_package::Binding binding(std::string name, std::uint32_t tile, std::uint32_t address) {
  return {std::move(name), "u32", {1}, {{tile, address, 0, 4}}};
}

inline qor_package::Binding completion_binding(std::uint32_t tile) {
  return binding("runtime-completion", tile, completion_address);
}

}  // namespace runner_test
