// The Kestrane relocation encodings: how a resolved value is scaled, checked
// and written into the flat tile image for each relocation type. Types 0 to 9
// and 14 to 17 are applied; 10 to 13 and every type above 17 are refused.
#pragma once

#include <qor/elf/error.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_elf {

// Encodes one relocation of type `relocation` with the resolved `value` at
// image `offset`. `image_base` is the tile address of image offset 0 (the
// base-relative types 6 and 9 count from it). A failed call leaves the image
// unchanged.
ElfResult<void> apply_relocation(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t relocation,
                                 std::uint64_t value, std::uint32_t image_base);

// The little-endian word at `offset`, or "relocation outside section".
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);

// Copies `bytes` to `offset`, or fails with "relocation outside section" and
// writes nothing.
ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);

}  // namespace qor_elf
