// Packages and bootloader files that several driver tests load.
#pragma once

#include <qor/package/application.hpp>

#include <elf_test_writer.hpp>

#include <cstdint>
#include <tuple>
#include <vector>

namespace qor_driver_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t pt_load = 1, pt_note = 4;

// The platform's tile bootloader words: j 0x4C010, stop 2, nop, "QBL1".
inline const Bytes bootloader_words = {0x04, 0x30, 0xF1, 0x30, 0x02, 0x00, 0x00, 0x3F,
                                       0x00, 0x00, 0x00, 0x3E, 0x51, 0x42, 0x4C, 0x31};

// An ELF executable with the given program segments: type, address, memory
// size and file bytes.
inline Bytes bootloader_file(std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, Bytes>> segments) {
  qor_elf_test::ObjectWriter writer;
  writer.file_type = 2;
  for (auto& [type, address, memory_size, data] : segments) writer.segment(type, address, memory_size, data);
  return writer.bytes();
}

inline Bytes standard_bootloader() { return bootloader_file({{pt_load, 0x4C000, 16, bootloader_words}}); }

// A package of `count` tiles, physical ids from 0, each one segment at
// `address` of `memory_size` bytes whose first four bytes name the tile.
inline qor_package::Application tile_package(std::size_t count, std::uint32_t memory_size = 16,
                                             std::uint32_t address = 0x4C010) {
  qor_package::Application application;
  for (std::uint32_t tile = 0; tile < count; ++tile) {
    Bytes content = {static_cast<std::uint8_t>(tile), static_cast<std::uint8_t>(tile >> 8), 0xAB, 0xCD};
    const std::uint64_t blob = application.add_blob(content);
    application.tiles.push_back({tile, 0x4C010, 0, 0, {{address, memory_size, blob, 0, 4, 0}}});
  }
  return application;
}

}  // namespace qor_driver_test
