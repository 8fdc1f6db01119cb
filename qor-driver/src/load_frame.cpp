// Cutting a tile image into load frames.
#include <qor/driver/loader.hpp>

#include "put_u32.hpp"

#include <algorithm>
#include <cstring>

namespace qor_driver {

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  using namespace load_frame;
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + payload_size - 1) / payload_size;
  std::vector<std::uint8_t> framed(frames * size, 0);
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = framed.data() + i * size;
    detail::put_u32(frame, static_cast<std::uint32_t>(i));
    detail::put_u32(frame + 4, physical_tile);
    detail::put_u32(frame + 8, i + 1 == frames ? last_frame_flag : 0);
    const std::size_t taken = std::min(payload_size, image.size() - i * payload_size);
    std::memcpy(frame + payload_offset, image.data() + i * payload_size, taken);
    std::memset(frame + payload_offset + payload_size, 0xFF, size - payload_offset - payload_size);
  }
  return framed;
}

}  // namespace qor_driver
