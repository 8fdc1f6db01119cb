// Cutting a tile image into load frames.
#include "write_frames.hpp"

#include "put_u32.hpp"

#include <algorithm>

namespace qor_driver {

// Writes frames.size() / size whole frames; each holds its index, the tile, the last-frame flag on
// the final one and a zero word, then the payload, then 0xFF to the frame's end.
void detail::write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                          std::span<std::uint8_t> frames) {
  using namespace load_frame;
  const std::size_t count = frames.size() / size;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* frame = frames.data() + i * size;
    put_u32(frame, static_cast<std::uint32_t>(i));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, i + 1 == count ? last_frame_flag : 0);
    put_u32(frame + 12, 0);
    // Clamped, so frames past the image's end copy nothing and their payload is all zero; this is
    // how a short image is zero-extended.
    const std::span<const std::uint8_t> rest = image.subspan(std::min(i * payload_size, image.size()));
    std::uint8_t* const payload = frame + payload_offset;
    std::uint8_t* const copied = std::copy_n(rest.data(), std::min(payload_size, rest.size()), payload);
    std::fill(copied, payload + payload_size, 0);
    std::fill(payload + payload_size, frame + size, 0xFF);
  }
}

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  // frame_count sets how many frames; write_frames then fills every one of them.
  std::vector<std::uint8_t> framed(detail::frame_count(image.size()) * load_frame::size);
  detail::write_frames(physical_tile, image, framed);
  return framed;
}

}  // namespace qor_driver
