// inspect_object: the cheap header checks that tell a wrong kind of file
// apart with a clear message come first, then the reader parses the object
// and the summary is read from its symbols, sections and relocations.
#include <qor/elf/object_summary.hpp>

#include "elf_terms.hpp"
#include "out_of_memory.hpp"
#include "parsed_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qor_elf {
namespace {

// This value is compared with the ELF e_machine field, the little-endian halfword at bytes 18 and
// 19.
constexpr std::uint16_t kestrane_machine = 0xF8;

bool is_little_endian_elf32(std::span<const std::uint8_t> bytes) {
  // Bytes 0 to 3 are the ELF magic, byte 4 of 1 is the 32-bit class and byte 5 of 1 is
  // little-endian data. The 20-byte minimum lets the caller read bytes 18 and 19 unchecked.
  return bytes.size() >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
         bytes[4] == 1 && bytes[5] == 1;
}

ElfResult<ObjectSummary> summarise(std::span<const std::uint8_t> bytes) {
  if (!is_little_endian_elf32(bytes)) return link_error("kernel object is not little-endian ELF32");
  // Bytes F8 00 give 0x00F8.
  const auto machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
  if (machine != kestrane_machine) return link_error(fmt::format("ELF machine 0x{:x} is not Kestrane", machine));

  auto object = ParsedObject::parse(bytes);
  if (!object) return std::unexpected(object.error());

  ObjectSummary summary;
  summary.architecture = "Kestrane";
  for (const auto& symbol : object->symbols) {
    const std::string name = readable_name(symbol);
    // Symbols that are neither undefined nor definitions fall through both branches and are not
    // listed.
    if (name.empty() || is_file_symbol(symbol)) continue;
    if (is_undefined(symbol)) {
      summary.undefined_symbols.push_back(name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.push_back(name);
    }
  }
  // Sorting makes the lists independent of symbol table order. Duplicate names are kept.
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  auto sections = object->file.sections();
  if (!sections) return std::unexpected(ElfError(sections.error()));
  // The set keeps each relocation type once, in ascending order. For example, types 4, 1, 4 become
  // [1, 4].
  std::set<std::uint32_t> types;
  for (const auto& section : *sections) {
    // A section whose name cannot be read is left out of the list, but its relocations are still
    // collected.
    if (section.name) summary.sections.push_back(*section.name);
    auto relocations = object->file.relocations(section.index);
    if (!relocations) return std::unexpected(ElfError(relocations.error()));
    for (const auto& relocation : *relocations) types.insert(relocation.type);
  }
  summary.relocation_types.assign(types.begin(), types.end());
  return summary;
}

}  // namespace

ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes) {
  // The failure message gives the input size, because a bad header can ask for far more memory
  // than the file holds.
  return out_of_memory_as_link_error(
      [&] { return summarise(bytes); },
      [&] { return fmt::format("out of memory while checking a kernel object of {} bytes", bytes.size()); });
}

}  // namespace qor_elf
