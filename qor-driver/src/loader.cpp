// The application loader: bootloader installation through the hardware
// autoloader, then the tile images in batches of 64 through the transport
// buffer, the execute sentinel and the final mark. The transport, its
// attachment and the exchange buffer guard are released in reverse order on
// every path, the guard putting the exchange buffer registers back.
#include <qor/driver/loader.hpp>

#include "out_of_memory.hpp"
#include "put_u32.hpp"
#include "write_frames.hpp"

#include <qor/driver/exchange_buffer_guard.hpp>
#include <qor/driver/host_buffer.hpp>
#include <qor/driver/timeouts.hpp>
#include <qor/elf_reader/elf_file.hpp>
#include <qor/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace qor_driver {
namespace {

constexpr std::uint32_t bootloader_address = 0x4C000;
constexpr std::size_t bootloader_limit = 0x1000;
constexpr std::size_t bootloader_granule = 0x400;
constexpr std::uint32_t pt_load = 1;

// Hardware autoloader registers.
constexpr std::uint32_t autoloader_control = 0x2068;
constexpr std::uint32_t autoloader_parameter = 0x206C;
constexpr std::uint32_t autoloader_data = 0x2070;
constexpr std::uint32_t autoloader_kick = 0x100;

// Transport buffer: a descriptor area of 64 slots, then the frames.
constexpr std::size_t transport_size = 0x2842000;
constexpr std::size_t descriptor_area = 0x1000;
constexpr std::uint32_t transport_index = 0;
constexpr std::size_t batch_tiles = 64;
constexpr std::size_t max_tiles = 2048;

// Every tile image starts where the bootloader jumps, and is sent with at
// least 17 frames.
constexpr std::uint32_t image_base = 0x4C010;
constexpr std::size_t min_image_size = 0x4134;

// A failed mark wait, wrapped with the point of the load it belongs to.
Result<void> wait_taken(const Device& device, std::string_view context) {
  auto waited = device.wait_mark(reg::hsp_mark, 0, timeouts::hsp_mark);
  if (!waited) return std::unexpected(DriverError::timeout(fmt::format("{}: {}", context, waited.error().message())));
  return {};
}

Result<void> check_image_base(const qor_package::TileImage& tile) {
  const auto lowest = std::min_element(tile.segments.begin(), tile.segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  if (lowest == tile.segments.end() || lowest->address != image_base) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "tile {} does not begin at secondary-loader address 0x{:x}", tile.physical_tile, image_base)));
  }
  return {};
}

// Fills the transport with one batch: descriptors, then each tile's frames,
// written over whatever the previous batch left. Returns the bytes in use.
// The device must find zeros everywhere else. The transport starts zeroed,
// every batch writes all 64 descriptors and every byte of its frames, and
// nothing writes the descriptor area past the descriptors; so only what the
// previous batch wrote past this batch's frames (up to `previous_in_use`)
// needs clearing.
Result<std::size_t> fill_batch(std::span<std::uint8_t> transport, std::size_t previous_in_use,
                               const qor_package::Application& application, std::size_t first) {
  std::size_t cursor = descriptor_area;
  for (std::size_t slot = 0; slot < batch_tiles; ++slot) {
    const qor_package::TileImage& tile = application.tiles[first + slot];
    if (auto based = check_image_base(tile); !based) return std::unexpected(based.error());
    auto image = application.tile_image(tile);
    if (!image) return std::unexpected(DriverError(image.error()));
    // A short image goes out zero-extended to min_image_size.
    const std::size_t frames = detail::frame_count(std::max(image->size(), min_image_size));
    if (frames * load_frame::size > transport.size() - cursor) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    detail::put_u32(transport.data() + 8 * slot, static_cast<std::uint32_t>(cursor));
    detail::put_u32(transport.data() + 8 * slot + 4, static_cast<std::uint32_t>(frames));
    detail::write_frames(tile.physical_tile, *image, transport.subspan(cursor, frames * load_frame::size));
    cursor += frames * load_frame::size;
  }
  if (previous_in_use > cursor) std::fill(transport.begin() + cursor, transport.begin() + previous_in_use, 0);
  return cursor;
}

// The bytes of the one load segment at 0x4C000, zero-padded to whole KiB.
Result<std::vector<std::uint8_t>> read_bootloader(std::span<const std::uint8_t> bootloader_file) {
  auto elf = qor_elf_reader::ElfFile::parse(bootloader_file);
  if (!elf) return std::unexpected(DriverError(elf.error()));
  auto segments = elf->program_segments();
  if (!segments) return std::unexpected(DriverError(segments.error()));

  std::optional<std::vector<std::uint8_t>> bootloader;
  for (const auto& segment : *segments) {
    if (segment.type != pt_load || segment.virtual_address != bootloader_address || segment.memory_size == 0) {
      continue;
    }
    if (bootloader) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    auto data = elf->segment_data(segment);
    if (!data) return std::unexpected(DriverError(data.error()));
    bootloader = std::move(*data);
  }
  if (!bootloader) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (bootloader->size() > bootloader_limit) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // Without a single word the autoloader's load pointer cannot be formed.
  if (bootloader->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  bootloader->resize((bootloader->size() + bootloader_granule - 1) / bootloader_granule * bootloader_granule, 0);
  return std::move(*bootloader);
}

// The whole load of Loader::load, on the loader's device.
Result<void> load_package(const Loader& loader, const Device& device, const qor_package::Application& application,
                          std::uint32_t final_mark) {
  if (auto valid = application.validate(); !valid) return std::unexpected(DriverError(valid.error()));
  const std::size_t tile_count = application.tiles.size();
  QOR_LOG_INFO("qor_driver", "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count == 0 || tile_count % batch_tiles != 0 || tile_count > max_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = loader.install_bootloader(tile_count); !r) return r;
  if (auto r = device.write_config(reg::attach_enable, reg::attach_enable_value); !r) return r;

  // Declared in order of creation so that they are released in reverse.
  auto transport = HostBuffer::create(transport_size);
  if (!transport) return std::unexpected(transport.error());
  std::span<std::uint8_t> bytes = transport->bytes_mut();
  auto attachment = BufferAttachment::create(device, transport_index, bytes.data(), bytes.size());
  if (!attachment) return std::unexpected(attachment.error());
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = guard->restore_primary(); !r) return r;

  std::size_t previous_in_use = 0;
  for (std::size_t batch = 0, first = 0; first < tile_count; ++batch, first += batch_tiles) {
    auto in_use = fill_batch(bytes, previous_in_use, application, first);
    if (!in_use) return std::unexpected(in_use.error());
    previous_in_use = *in_use;
    // The device reads the transport once it sees the mark.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    QOR_LOG_DEBUG("qor_driver", "submitting application tile batch", {"batch", batch}, {"first_tile", first},
                  {"transport_bytes", *in_use});
    if (auto r = device.set_mark(1); !r) return r;
    if (auto r = wait_taken(device, fmt::format("bootloader batch {}", batch)); !r) return r;
  }

  std::fill(bytes.begin(), bytes.end(), 0xFF);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = wait_taken(device, "before execute sentinel"); !r) return r;
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = wait_taken(device, "execute sentinel"); !r) return r;

  const std::size_t batches = tile_count / batch_tiles;
  if (auto r = device.set_mark(final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches)); !r) return r;
  if (auto r = wait_taken(device, "application initial sync"); !r) return r;

  if (auto r = guard->restore_all(); !r) return r;
  QOR_LOG_INFO("qor_driver", "application loaded and initial synchronization completed", {"tile_count", tile_count});
  return {};
}

}  // namespace

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_file) {
  auto bootloader =
      detail::out_of_memory_as_error("read bootloader file", [&] { return read_bootloader(bootloader_file); });
  if (!bootloader) return std::unexpected(bootloader.error());
  return Loader(device, std::move(*bootloader));
}

Result<void> Loader::install_bootloader(std::size_t tile_count) const {
  const Device& device = *device_;
  QOR_LOG_DEBUG("qor_driver", "installing secondary bootloader", {"tile_count", tile_count},
                {"bootloader_bytes", bootloader_.size()});
  if (auto r = device.write_config(autoloader_control, 0); !r) return r;
  for (std::size_t i = 0; i < bootloader_.size() / 4; ++i) {
    if (auto r = device.write_config(autoloader_data, *read_u32(bootloader_, 4 * i)); !r) return r;
    if (i % 32 == 31) {
      if (auto r = device.read_config(autoloader_control); !r) return std::unexpected(r.error());
    }
  }
  const auto length = static_cast<std::uint32_t>(bootloader_.size());
  const std::uint32_t kib = length / 1024;
  const std::uint32_t load_pointer = (length / 4 - 1) & 0x3F;
  if (auto r = device.write_config(autoloader_parameter, 0x2000000 | kib << 10); !r) return r;
  if (auto r = device.write_config(autoloader_control, load_pointer | 0x100000 | autoloader_kick); !r) return r;
  if (auto r = device.wait_autoloader(timeouts::hardware_autoloader); !r) return r;
  if (auto r = device.write_config(autoloader_parameter, kib | 0x209C000); !r) return r;
  const auto tiles = static_cast<std::uint32_t>(tile_count);
  if (auto r = device.write_config(autoloader_control, (tiles - 1) << 9 | autoloader_kick | load_pointer); !r) {
    return r;
  }
  return device.wait_autoloader(timeouts::hardware_autoloader);
}

Result<void> Loader::load(const qor_package::Application& application, std::uint32_t final_mark) const {
  return detail::out_of_memory_as_error("load application",
                                        [&] { return load_package(*this, *device_, application, final_mark); });
}

}  // namespace qor_driver
