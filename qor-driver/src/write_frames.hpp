// Writing load frames straight into memory the device reads, where earlier
// contents may linger: every byte of every frame is written.
#pragma once

#include <qor/driver/loader.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_driver::detail {

// Frames an image of `image_bytes` bytes takes.
inline std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + load_frame::payload_size - 1) / load_frame::payload_size;
}

// Fills `frames` (whole frames) with `image` cut into load frames, the image
// taken as zero past its end: payload bytes past it are written as zeros, so
// more frames than the image needs carry a zero-extended image.
void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::span<std::uint8_t> frames);

}  // namespace qor_driver::detail
