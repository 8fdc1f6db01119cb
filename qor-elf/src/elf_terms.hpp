// What the linker, the reachability walk and the object check mean by a
// definition, an undefined symbol, a global symbol and a file symbol.
#pragma once

#include <qor/elf/error.hpp>
#include <qor/elf_reader/elf_file.hpp>

#include <string>
#include <vector>

namespace qor_elf {

bool is_undefined(const qor_elf_reader::Symbol& symbol);
bool is_definition(const qor_elf_reader::Symbol& symbol);
bool is_global_or_weak(const qor_elf_reader::Symbol& symbol);
bool is_file_symbol(const qor_elf_reader::Symbol& symbol);
// The symbol's name, or the empty text when it cannot be read.
std::string readable_name(const qor_elf_reader::Symbol& symbol);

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
