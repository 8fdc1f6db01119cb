// Loader: puts a validated package onto the device. It installs the secondary
// bootloader on every tile through the hardware autoloader, then streams the
// memory image of every tile, 64 tiles per batch, through a pinned transport
// buffer that the device reads, each batch announced and acknowledged through
// the HSP mark register; the execute sentinel and a final mark start the
// tiles and complete their initial synchronisation.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/package/application.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_driver {

namespace load_frame {
inline constexpr std::size_t size = 1024;
inline constexpr std::size_t payload_offset = 16;
inline constexpr std::size_t payload_size = 992;
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
}  // namespace load_frame

// The image cut into 1 KiB load frames: index, physical tile, flags, a zero
// word, 992 image bytes (the last frame zero-filled) and 16 bytes of 0xFF.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

class Loader {
 public:
  // Takes the one load segment at 0x4C000 of the bootloader ELF file and
  // keeps its bytes zero-padded to whole KiB. The device must outlive the
  // loader.
  static Result<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_file);

  Loader(Loader&&) noexcept = default;
  Loader& operator=(Loader&&) = delete;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Loads every tile of the package. `final_mark` 0 sends the number of
  // batches instead.
  Result<void> load(const qor_package::Application& application, std::uint32_t final_mark) const;

  // Installs the bootloader on the first `tile_count` tiles.
  Result<void> install_bootloader(std::size_t tile_count) const;

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : bootloader_(std::move(bootloader)), device_(&device) {}

  std::vector<std::uint8_t> bootloader_;
  const Device* device_;
};

}  // namespace qor_driver
