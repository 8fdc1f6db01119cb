#pragma once

#include <qor/elf_reader/elf_file.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace qor_elf_reader {

// Inflates the stream of a compressed section (ch_type 1 zlib, 2 zstd) and
// checks that it yields exactly `expected_size` bytes.
Result<std::vector<std::uint8_t>> inflate_section(std::uint32_t compression_type,
                                                  std::span<const std::uint8_t> stream,
                                                  std::uint64_t expected_size);

}  // namespace qor_elf_reader
