/*
 * These are the layout helpers. Each returns a link error instead of overflowing or accepting a
 * bad alignment.
 */
#include "placement.hpp"

#include <bit>

namespace qor_elf {

ElfResult<std::size_t> align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  std::size_t bumped = 0;
  if (__builtin_add_overflow(value, alignment - 1, &bumped)) return link_error("alignment overflow");
  // For value 13 and alignment 8: 13 + 7 = 20, and clearing the low three bits gives 16.
  return bumped & ~(alignment - 1);
}

ElfResult<std::size_t> align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment) {
  std::size_t address = 0;
  // For base 0x1005, offset 3 and alignment 16, the address 0x1008 rounds to 0x1010, which gives
  // back offset 0xB.
  if (__builtin_add_overflow(std::size_t{base}, offset, &address)) return link_error("image address overflow");
  auto aligned = align(address, alignment);
  if (!aligned) return aligned;
  if (*aligned < base) return link_error("aligned image address precedes base");
  return *aligned - base;
}

ElfResult<const PlacedSection*> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                          std::size_t section_index) {
  for (const auto& placed : placements) {
    // This is a linear search, and the first match wins. A section with no entry was dropped from
    // the layout.
    if (placed.object_index == object_index && placed.section_index == section_index) return &placed;
  }
  return link_error("symbol refers to discarded section");
}

}  // namespace qor_elf
