// The tile linker: relocatable Kestrane objects in, one flat tile image out.
// Only sections reachable from the entry and retained symbols are placed,
// one after another from the image base in input order, each at its
// alignment; every relocation of a placed section is then applied.
#pragma once

#include <qor/elf/error.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qor_elf {

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::string entry_symbol;                   // also the first root of the reachability walk
  std::vector<std::string> retained_symbols;  // further roots, in this order
  // Addresses of symbols no object needs to define; they replace any
  // address of the same name in the symbol table.
  std::unordered_map<std::string, std::uint32_t> externals;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;  // byte i belongs at tile address base + i
  std::map<std::string, std::uint32_t> symbols;
};

// Running out of memory (an uninitialised section can claim gigabytes in a
// few header bytes) is a Link error like any other refused input.
ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

}  // namespace qor_elf
