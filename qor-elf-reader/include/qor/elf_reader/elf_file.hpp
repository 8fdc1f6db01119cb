// The platform's ELF object-file reader: one ELF file held in memory, read
// through libelf. It reports sections (names, kinds, sizes, alignments and
// their data, inflated where the file stores a section compressed), symbols
// (with extended section indices resolved), relocations of both REL and RELA
// kinds, and program segments with their file data. It interprets nothing
// beyond the ELF format itself; what a symbol or section means to a linker or
// a loader is left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_elf_reader {

// Why the reader could not read something: a plain message.
struct ReaderError {
  std::string message;

  std::string display() const { return message; }
  // The message in double quotes with its special characters escaped.
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, ReaderError>;

// A section header after the null header. For a section stored compressed
// (SHF_COMPRESSED) `size` is the size of its contents once inflated.
struct Section {
  std::size_t index = 0;
  Result<std::string> name;  // an error when the name is outside the string table or not UTF-8
  std::uint32_t type = 0;    // sh_type
  std::uint64_t flags = 0;   // sh_flags
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;  // sh_addralign
  std::uint32_t link = 0;       // sh_link
  std::uint32_t info = 0;       // sh_info
  bool compressed = false;
};

// A symbol table entry. `section` is st_shndx when that is an ordinary index,
// or the extended index when st_shndx is SHN_XINDEX and the extended index is
// not 0; every other symbol has no section.
struct Symbol {
  std::size_t index = 0;
  Result<std::string> name;
  std::uint8_t type = 0;     // STT_*
  std::uint8_t binding = 0;  // STB_*
  std::uint16_t shndx = 0;   // st_shndx as stored
  std::optional<std::size_t> section;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

// One relocation entry. `symbol` 0 means the entry names no symbol (an
// absolute target); `addend` is r_addend for RELA and 0 for REL entries.
struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

// A program header.
struct ProgramSegment {
  std::size_t index = 0;
  std::uint32_t type = 0;  // p_type; PT_LOAD is 1
  std::uint32_t flags = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 0;
};

class ElfFile {
 public:
  // Copies the bytes and checks that they hold an ELF file with a readable
  // file header and section header table.
  static Result<ElfFile> parse(std::span<const std::uint8_t> bytes);

  ElfFile(ElfFile&&) noexcept;
  ElfFile& operator=(ElfFile&&) noexcept;
  ~ElfFile();

  // Sections after the null header, in header order.
  Result<std::vector<Section>> sections() const;
  Result<Section> section(std::size_t index) const;
  // The section's contents, inflated when stored compressed; empty for SHT_NOBITS.
  Result<std::vector<std::uint8_t>> section_data(std::size_t index) const;

  // Entries of the symbol table (SHT_SYMTAB) after the null entry, in table
  // order; none when the file has no symbol table.
  Result<std::vector<Symbol>> symbols() const;

  // The entries of every SHT_REL and SHT_RELA section whose sh_info names
  // `section_index` and whose sh_link names the symbol table, in header order
  // of those sections and entry order within each.
  Result<std::vector<Relocation>> relocations(std::size_t section_index) const;

  Result<std::vector<ProgramSegment>> program_segments() const;
  // The segment's file bytes (its file size, starting at its file offset).
  Result<std::vector<std::uint8_t>> segment_data(const ProgramSegment& segment) const;

 private:
  struct State;
  explicit ElfFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor_elf_reader
