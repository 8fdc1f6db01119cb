// What the linker, the reachability walk and the object check mean by a
// definition, an undefined symbol, a global symbol and a file symbol.
#pragma once

#include <qor/elf_reader/elf_file.hpp>

#include <string>

namespace qor_elf {

bool is_undefined(const qor_elf_reader::Symbol& symbol);
bool is_definition(const qor_elf_reader::Symbol& symbol);
bool is_global_or_weak(const qor_elf_reader::Symbol& symbol);
bool is_file_symbol(const qor_elf_reader::Symbol& symbol);
// The symbol's name, or the empty text when it cannot be read.
std::string readable_name(const qor_elf_reader::Symbol& symbol);

}  // namespace qor_elf
