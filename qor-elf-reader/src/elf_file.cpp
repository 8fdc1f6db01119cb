// ElfFile: libelf over an owned copy of the file's bytes. libelf does the
// parsing and byte-order work; this layer turns its results into plain
// records, resolves extended section indices, checks names for UTF-8 and
// inflates compressed sections itself (the Debian libelf leaves SHF_ALLOC
// sections and zstd streams alone).
#include <qor/elf_reader/elf_file.hpp>

#include <qor/text.hpp>

#include "inflate.hpp"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <cstring>

namespace qor_elf_reader {

// display returns the message unchanged, while debug passes it through qor_text::quoted.
std::string ReaderError::debug() const { return qor_text::quoted(message); }

namespace {

// Builds the error side of any Result, so each function can return it directly whatever its value
// type.
std::unexpected<ReaderError> fail(std::string message) {
  return std::unexpected(ReaderError{std::move(message)});
}

// libelf's own description of its last error, after our context.
std::unexpected<ReaderError> libelf_failure(std::string_view context) {
  // elf_errmsg(-1) describes libelf's most recent error, so this must be called straight after the
  // failing libelf call, before another call can change that error.
  return fail(fmt::format("{}: {}", context, elf_errmsg(-1)));
}

}  // namespace

// State owns both the copied bytes and the libelf handle that reads them in place. Keeping both
// behind one unique_ptr lets ElfFile move without the handle's buffer moving.
struct ElfFile::State {
  std::vector<std::uint8_t> bytes;
  Elf* elf = nullptr;
  std::size_t section_count = 0;
  // Left unset when elf_getshdrstrndx fails or returns index 0; section names then become errors
  // rather than making parse fail.
  std::optional<std::size_t> name_table;  // e_shstrndx, when readable

  // elf is still null if parse failed before elf_memory succeeded, and elf_end is then skipped.
  ~State() {
    if (elf != nullptr) elf_end(elf);
  }

  // Index 0, the null header, is refused like an index past the count, so callers only ever get
  // real sections.
  Result<Elf_Scn*> scn(std::size_t index) const {
    if (index == 0 || index >= section_count) {
      return fail(fmt::format("section index {} is out of range", index));
    }
    Elf_Scn* found = elf_getscn(elf, index);
    if (found == nullptr) return libelf_failure(fmt::format("cannot read section {}", index));
    return found;
  }

  Result<GElf_Shdr> header(Elf_Scn* scn, std::size_t index) const {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      return libelf_failure(fmt::format("cannot read section header {}", index));
    }
    return shdr;
  }

  // elf_strptr returns null for a bad table or offset. The name is copied and then checked for
  // UTF-8, and either failure becomes an error.
  Result<std::string> string_at(std::size_t table, std::size_t offset) const {
    const char* text = elf_strptr(elf, table, offset);
    if (text == nullptr) {
      return fail(fmt::format("name at offset {} lies outside string table {}", offset, table));
    }
    std::string name(text);
    if (!qor_text::is_valid_utf8(name)) return fail(fmt::format("name at offset {} is not valid UTF-8", offset));
    return name;
  }

  // The first SHT_SYMTAB section, if any.
  Result<std::optional<std::size_t>> symbol_table() const {
    for (std::size_t index = 1; index < section_count; ++index) {
      auto scn_or = scn(index);
      if (!scn_or) return std::unexpected(scn_or.error());
      auto shdr = header(*scn_or, index);
      if (!shdr) return std::unexpected(shdr.error());
      if (shdr->sh_type == SHT_SYMTAB) return std::optional<std::size_t>(index);
    }
    return std::optional<std::size_t>();
  }

  Result<Elf_Data*> data(Elf_Scn* scn, std::size_t index) const {
    // elf_getdata with a null previous descriptor returns the section's first data block, in host
    // byte order.
    Elf_Data* found = elf_getdata(scn, nullptr);
    if (found == nullptr) return libelf_failure(fmt::format("cannot read the data of section {}", index));
    return found;
  }

  // A compressed section's header and stream. libelf's own getchdr refuses
  // SHF_ALLOC sections, so the header is taken from the raw section bytes and
  // converted to host form with libelf's translator.
  struct Compressed {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::span<const std::uint8_t> stream;
  };

  // elf_rawdata gives the stored bytes untranslated. The file class picks the header size, 24
  // bytes for Elf64_Chdr and 12 for Elf32_Chdr, and the stream is everything after it: a 100-byte
  // 64-bit section yields a 76-byte stream.
  Result<Compressed> compressed(Elf_Scn* scn, std::size_t index) const {
    Elf_Data* raw = elf_rawdata(scn, nullptr);
    if (raw == nullptr) return libelf_failure(fmt::format("cannot read the data of section {}", index));
    const auto* begin = static_cast<const std::uint8_t*>(raw->d_buf);
    // A null buffer counts as zero bytes and then fails the size check below.
    std::span<const std::uint8_t> stored(begin, begin == nullptr ? 0 : raw->d_size);
    const bool is32 = gelf_getclass(elf) == ELFCLASS32;
    const std::size_t header_size = is32 ? sizeof(Elf32_Chdr) : sizeof(Elf64_Chdr);
    if (stored.size() < header_size) {
      return fail(fmt::format("compressed section {} is shorter than its compression header", index));
    }
    union {
      Elf32_Chdr narrow;
      Elf64_Chdr wide;
    } header;
    // Elf_Data fields in order: buffer, type, version, size, offset, alignment. The const_cast
    // only satisfies the non-const buffer field, since this block is the translation's source.
    Elf_Data file_form{const_cast<std::uint8_t*>(stored.data()), ELF_T_CHDR, EV_CURRENT, header_size, 0, 0};
    Elf_Data memory_form{&header, ELF_T_CHDR, EV_CURRENT, header_size, 0, 0};
    GElf_Ehdr ehdr;
    // The file's own byte order from e_ident[EI_DATA] drives the translation, so the header fields
    // of a file with the other byte order are swapped into host form.
    if (gelf_getehdr(elf, &ehdr) == nullptr ||
        gelf_xlatetom(elf, &memory_form, &file_form, ehdr.e_ident[EI_DATA]) == nullptr) {
      return libelf_failure(fmt::format("cannot read the compression header of section {}", index));
    }
    Compressed out;
    out.type = is32 ? header.narrow.ch_type : header.wide.ch_type;
    out.size = is32 ? header.narrow.ch_size : header.wide.ch_size;
    out.stream = stored.subspan(header_size);
    return out;
  }
};

ElfFile::ElfFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defaulted here, where State is complete, because
// unique_ptr needs the complete type to destroy it.
ElfFile::ElfFile(ElfFile&&) noexcept = default;
ElfFile& ElfFile::operator=(ElfFile&&) noexcept = default;
ElfFile::~ElfFile() = default;

Result<ElfFile> ElfFile::parse(std::span<const std::uint8_t> bytes) {
  // elf_version must run before any other libelf call, or libelf refuses to work.
  if (elf_version(EV_CURRENT) == EV_NONE) return libelf_failure("libelf refuses the current ELF version");
  if (bytes.empty()) return fail("empty file is not ELF");
  auto state = std::make_unique<State>();
  // The copy is taken before elf_memory, so the handle points into storage this object owns, never
  // into the caller's span.
  state->bytes.assign(bytes.begin(), bytes.end());
  // libelf reads the buffer in place; the vector's storage never moves again.
  state->elf = elf_memory(reinterpret_cast<char*>(state->bytes.data()), state->bytes.size());
  if (state->elf == nullptr) return libelf_failure("cannot open ELF data");
  // elf_memory also accepts archives and unknown data; this check keeps only ELF objects.
  if (elf_kind(state->elf) != ELF_K_ELF) return fail("not an ELF file");
  GElf_Ehdr ehdr;
  if (gelf_getehdr(state->elf, &ehdr) == nullptr) return libelf_failure("cannot read the ELF header");
  // section_count includes the null header, which is why every loop over sections runs from 1 to
  // section_count - 1.
  if (elf_getshdrnum(state->elf, &state->section_count) != 0) {
    return libelf_failure("cannot read the section header table");
  }
  std::size_t name_table = 0;
  if (elf_getshdrstrndx(state->elf, &name_table) == 0 && name_table != 0) state->name_table = name_table;
  return ElfFile(std::move(state));
}

Result<Section> ElfFile::section(std::size_t index) const {
  auto scn = state_->scn(index);
  if (!scn) return std::unexpected(scn.error());
  auto shdr = state_->header(*scn, index);
  if (!shdr) return std::unexpected(shdr.error());
  Section section;
  section.index = index;
  // A name that cannot be resolved is stored as an error in the record and does not fail the
  // section.
  section.name = state_->name_table ? state_->string_at(*state_->name_table, shdr->sh_name)
                                    : fail("the file has no section name table");
  section.type = shdr->sh_type;
  section.flags = shdr->sh_flags;
  section.size = shdr->sh_size;
  section.alignment = shdr->sh_addralign;
  section.link = shdr->sh_link;
  section.info = shdr->sh_info;
  // SHT_NOBITS sections store no bytes, so they never count as compressed. For a compressed
  // section the size becomes ch_size, and an unreadable compression header fails the whole
  // section.
  section.compressed = (shdr->sh_flags & SHF_COMPRESSED) != 0 && shdr->sh_type != SHT_NOBITS;
  if (section.compressed) {
    auto compressed = state_->compressed(*scn, index);
    if (!compressed) return std::unexpected(compressed.error());
    section.size = compressed->size;
  }
  return section;
}

Result<std::vector<Section>> ElfFile::sections() const {
  std::vector<Section> all;
  // The first section that cannot be read ends the loop, and its error is returned instead of a
  // partial list.
  for (std::size_t index = 1; index < state_->section_count; ++index) {
    auto one = section(index);
    if (!one) return std::unexpected(one.error());
    all.push_back(std::move(*one));
  }
  return all;
}

Result<std::vector<std::uint8_t>> ElfFile::section_data(std::size_t index) const {
  auto scn = state_->scn(index);
  if (!scn) return std::unexpected(scn.error());
  auto shdr = state_->header(*scn, index);
  if (!shdr) return std::unexpected(shdr.error());
  // NOBITS is tested first, so a NOBITS section carrying SHF_COMPRESSED also yields an empty
  // result.
  if (shdr->sh_type == SHT_NOBITS) return std::vector<std::uint8_t>();
  if ((shdr->sh_flags & SHF_COMPRESSED) != 0) {
    auto compressed = state_->compressed(*scn, index);
    if (!compressed) return std::unexpected(compressed.error());
    // ch_size is passed as the expected inflated size, and any inflation error is prefixed with
    // the section index.
    auto inflated = inflate_section(compressed->type, compressed->stream, compressed->size);
    if (!inflated) return fail(fmt::format("section {}: {}", index, inflated.error().message));
    return inflated;
  }
  auto data = state_->data(*scn, index);
  if (!data) return std::unexpected(data.error());
  const auto* begin = static_cast<const std::uint8_t*>((*data)->d_buf);
  // A null buffer gives the empty range (begin, begin) instead of adding to a null pointer.
  return std::vector<std::uint8_t>(begin, begin == nullptr ? begin : begin + (*data)->d_size);
}

Result<std::vector<Symbol>> ElfFile::symbols() const {
  auto table = state_->symbol_table();
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::vector<Symbol>();
  auto scn = state_->scn(**table);
  if (!scn) return std::unexpected(scn.error());
  auto shdr = state_->header(*scn, **table);
  if (!shdr) return std::unexpected(shdr.error());
  auto data = state_->data(*scn, **table);
  if (!data) return std::unexpected(data.error());

  // The extended index table is the SHT_SYMTAB_SHNDX section linked to this symbol table.
  Elf_Data* extended = nullptr;
  // Only the first SHT_SYMTAB_SHNDX linked to this table is used. Finding none leaves extended
  // null, which only matters once a symbol uses SHN_XINDEX.
  for (std::size_t index = 1; index < state_->section_count; ++index) {
    auto other = state_->scn(index);
    if (!other) return std::unexpected(other.error());
    auto other_header = state_->header(*other, index);
    if (!other_header) return std::unexpected(other_header.error());
    if (other_header->sh_type == SHT_SYMTAB_SHNDX && other_header->sh_link == **table) {
      auto extended_data = state_->data(*other, index);
      if (!extended_data) return std::unexpected(extended_data.error());
      extended = *extended_data;
      break;
    }
  }

  // The entry count is the data size divided by the file's symbol size, and entry 0 is skipped. A
  // 240-byte table of 24-byte 64-bit symbols has 10 entries and returns 9 symbols.
  const std::size_t entry_size = gelf_fsize(state_->elf, ELF_T_SYM, 1, EV_CURRENT);
  const std::size_t count = entry_size == 0 ? 0 : (*data)->d_size / entry_size;
  std::vector<Symbol> all;
  for (std::size_t index = 1; index < count; ++index) {
    GElf_Sym sym;
    Elf32_Word extended_index = 0;
    if (gelf_getsymshndx(*data, extended, index, &sym, &extended_index) == nullptr) {
      return libelf_failure(fmt::format("cannot read symbol {}", index));
    }
    Symbol symbol;
    symbol.index = index;
    // The names come from the string table named by the symbol table's sh_link; a bad name is kept
    // as an error in the record.
    symbol.name = state_->string_at(shdr->sh_link, sym.st_name);
    symbol.type = GELF_ST_TYPE(sym.st_info);
    symbol.binding = GELF_ST_BIND(sym.st_info);
    symbol.shndx = sym.st_shndx;
    // Only indices from 1 up to SHN_LORESERVE - 1 name a section. SHN_UNDEF and the reserved
    // values other than SHN_XINDEX leave section empty, and shndx keeps the raw value.
    if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
      symbol.section = sym.st_shndx;
    } else if (sym.st_shndx == SHN_XINDEX) {
      if (extended == nullptr) {
        return fail(fmt::format("symbol {} has an extended section index but the file has no extended index table",
                                index));
      }
      // An extended index of 0 also leaves the symbol without a section.
      if (extended_index != 0) symbol.section = extended_index;
    }
    symbol.value = sym.st_value;
    symbol.size = sym.st_size;
    all.push_back(std::move(symbol));
  }
  return all;
}

Result<std::vector<Relocation>> ElfFile::relocations(std::size_t section_index) const {
  // The target index is checked first, so a bad index fails even in a file with no symbol table.
  if (auto target = state_->scn(section_index); !target) return std::unexpected(target.error());
  auto table = state_->symbol_table();
  if (!table) return std::unexpected(table.error());
  std::vector<Relocation> all;
  // Without a symbol table no relocation section can link to one, so the result is empty.
  if (!*table) return all;
  for (std::size_t index = 1; index < state_->section_count; ++index) {
    auto scn = state_->scn(index);
    if (!scn) return std::unexpected(scn.error());
    auto shdr = state_->header(*scn, index);
    if (!shdr) return std::unexpected(shdr.error());
    const bool rel = shdr->sh_type == SHT_REL;
    // A section is skipped unless it is REL or RELA, applies to section_index through sh_info, and
    // links the same symbol table.
    if ((!rel && shdr->sh_type != SHT_RELA) || shdr->sh_info != section_index || shdr->sh_link != **table) {
      continue;
    }
    auto data = state_->data(*scn, index);
    if (!data) return std::unexpected(data.error());
    const std::size_t entry_size = gelf_fsize(state_->elf, rel ? ELF_T_REL : ELF_T_RELA, 1, EV_CURRENT);
    const std::size_t count = entry_size == 0 ? 0 : (*data)->d_size / entry_size;
    for (std::size_t entry = 0; entry < count; ++entry) {
      Relocation relocation;
      GElf_Xword info = 0;
      if (rel) {
        GElf_Rel r;
        // The gelf accessors take an int index, so entry is narrowed to int here.
        if (gelf_getrel(*data, static_cast<int>(entry), &r) == nullptr) {
          return libelf_failure(fmt::format("cannot read relocation {} of section {}", entry, index));
        }
        relocation.offset = r.r_offset;
        info = r.r_info;
      } else {
        GElf_Rela r;
        if (gelf_getrela(*data, static_cast<int>(entry), &r) == nullptr) {
          return libelf_failure(fmt::format("cannot read relocation {} of section {}", entry, index));
        }
        relocation.offset = r.r_offset;
        relocation.addend = r.r_addend;
        info = r.r_info;
      }
      // gelf widens 32-bit r_info into the 64-bit layout, so the GELF_R macros split type and
      // symbol the same way for both file classes.
      relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(info));
      all.push_back(relocation);
    }
  }
  return all;
}

Result<std::vector<ProgramSegment>> ElfFile::program_segments() const {
  std::size_t count = 0;
  // elf_getphdrnum also reads a program header count that overflows into section 0; a file without
  // program headers gives 0 and an empty list.
  if (elf_getphdrnum(state_->elf, &count) != 0) return libelf_failure("cannot read the program header table");
  std::vector<ProgramSegment> all;
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Phdr phdr;
    if (gelf_getphdr(state_->elf, static_cast<int>(index), &phdr) == nullptr) {
      return libelf_failure(fmt::format("cannot read program header {}", index));
    }
    // index is the header's position in the table, starting at 0, unlike section and symbol
    // indices.
    all.push_back(ProgramSegment{index, phdr.p_type, phdr.p_flags, phdr.p_offset, phdr.p_vaddr, phdr.p_paddr,
                                 phdr.p_filesz, phdr.p_memsz, phdr.p_align});
  }
  return all;
}

Result<std::vector<std::uint8_t>> ElfFile::segment_data(const ProgramSegment& segment) const {
  const auto& bytes = state_->bytes;
  // Comparing the size with the bytes left after the offset avoids overflowing offset + size. In a
  // 100-byte file, offset 90 and size 20 fail because 20 exceeds 10.
  if (segment.file_offset > bytes.size() || segment.file_size > bytes.size() - segment.file_offset) {
    return fail(fmt::format("program segment {} data ({} bytes at offset {}) lies outside the {}-byte file",
                            segment.index, segment.file_size, segment.file_offset, bytes.size()));
  }
  // The bytes come straight from the owned copy, not through libelf, so they are exactly as stored
  // in the file.
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(segment.file_offset);
  return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(segment.file_size));
}

}  // namespace qor_elf_reader
