/*
 * Classifies reader symbols for the linker, the reachability walk and the object check. Undefined
 * means section index zero, global or weak means any non-local binding, and a definition needs a
 * real section and a data, function or suitable untyped kind.
 */
#include "elf_terms.hpp"

#include <elf.h>

namespace qor_elf {

bool is_undefined(const qor_elf_reader::Symbol& symbol) { return symbol.shndx == SHN_UNDEF; }

bool is_definition(const qor_elf_reader::Symbol& symbol) {
  // Absolute and common symbols fall in the reserved range and so never count; an extended index
  // counts only once the reader resolved its section.
  const bool in_a_section = symbol.shndx != SHN_UNDEF &&
                            (symbol.shndx < SHN_LORESERVE || (symbol.shndx == SHN_XINDEX && symbol.section));
  if (!in_a_section) return false;
  switch (symbol.type) {
    case STT_OBJECT:
    case STT_FUNC: return true;
    // Local "$" names are assembler mapping labels, not definitions.
    case STT_NOTYPE: return symbol.binding != STB_LOCAL || !readable_name(symbol).starts_with('$');
    default: return false;
  }
}

bool is_global_or_weak(const qor_elf_reader::Symbol& symbol) { return symbol.binding != STB_LOCAL; }

bool is_file_symbol(const qor_elf_reader::Symbol& symbol) { return symbol.type == STT_FILE; }

// An unreadable name becomes empty text, which the symbol table skips.
std::string readable_name(const qor_elf_reader::Symbol& symbol) { return symbol.name.value_or(std::string()); }

}  // namespace qor_elf
