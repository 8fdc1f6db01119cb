#pragma once

#include <qor/elf/error.hpp>
#include <qor/elf_reader/elf_file.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace qor_elf {

// One object as the linker and the walk see it: the reader and the symbol
// table read once.
struct ParsedObject {
  qor_elf_reader::ElfFile file;
  std::vector<qor_elf_reader::Symbol> symbols;

  static ElfResult<ParsedObject> parse(std::span<const std::uint8_t> bytes);
  // The symbol with this table index (1 for the first after the null entry).
  ElfResult<const qor_elf_reader::Symbol*> symbol(std::size_t index) const;
};

}  // namespace qor_elf
