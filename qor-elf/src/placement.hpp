#pragma once

#include <qor/elf/error.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_elf {

// One section laid out in the flat image.
struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;  // image base + offset
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The smallest multiple of `alignment` (a power of two) at or above `value`.
ElfResult<std::size_t> align(std::size_t value, std::size_t alignment);

// Rounds the tile address base + offset up to `alignment` and returns it as an
// offset from `base` again: the alignment applies to the address.
ElfResult<std::size_t> align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment);

// The placement of one section, or "symbol refers to discarded section".
ElfResult<const PlacedSection*> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                          std::size_t section_index);

}  // namespace qor_elf
