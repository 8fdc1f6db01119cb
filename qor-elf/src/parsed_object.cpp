/*
 * ParsedObject::parse runs the reader and then reads its symbol table once, turning either failure
 * into an ElfError. symbol maps a table index onto the vector, which has no null entry, so index 1
 * is symbols[0] and index 0 is refused.
 */
#include "parsed_object.hpp"

#include <fmt/format.h>

namespace qor_elf {

ElfResult<ParsedObject> ParsedObject::parse(std::span<const std::uint8_t> bytes) {
  auto file = qor_elf_reader::ElfFile::parse(bytes);
  if (!file) return std::unexpected(ElfError(file.error()));
  auto symbols = file->symbols();
  if (!symbols) return std::unexpected(ElfError(symbols.error()));
  return ParsedObject{std::move(*file), std::move(*symbols)};
}

ElfResult<const qor_elf_reader::Symbol*> ParsedObject::symbol(std::size_t index) const {
  if (index == 0 || index > symbols.size()) {
    return std::unexpected(ElfError(qor_elf_reader::ReaderError{fmt::format("symbol index {} is out of range", index)}));
  }
  return &symbols[index - 1];
}

}  // namespace qor_elf
