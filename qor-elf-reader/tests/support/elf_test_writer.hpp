// A small little-endian ELF32 writer for tests: user sections, a symbol table,
// REL or RELA relocation sections, optional compressed sections, optional
// extended section indices and optional program segments. Tests build their
// Kestrane objects with it and patch its bytes to make broken ones.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor_elf_test {

using Bytes = std::vector<std::uint8_t>;

// Section types, flags, symbol types, bindings and reserved indices, with the values ELF defines.
// The compression types match inflate_section's accepted values.
inline constexpr std::uint32_t sht_progbits = 1, sht_symtab = 2, sht_strtab = 3, sht_rela = 4, sht_nobits = 8,
                               sht_rel = 9, sht_symtab_shndx = 18;
inline constexpr std::uint32_t shf_write = 1, shf_alloc = 2, shf_execinstr = 4, shf_tls = 0x400,
                               shf_compressed = 0x800;
inline constexpr std::uint8_t stt_notype = 0, stt_object = 1, stt_func = 2, stt_section = 3, stt_file = 4;
inline constexpr std::uint8_t stb_local = 0, stb_global = 1, stb_weak = 2;
inline constexpr std::uint32_t shn_undef = 0, shn_abs = 0xFFF1, shn_common = 0xFFF2, shn_xindex = 0xFFFF;
inline constexpr std::uint32_t compress_zlib = 1, compress_zstd = 2;

// All multi-byte helpers are little-endian. put* overwrites bytes already present, and push*
// appends.
inline void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = v & 0xFF;
  out[at + 1] = v >> 8;
}
inline void put32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
}
inline void push32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}
inline void push16(Bytes& out, std::uint16_t v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8);
}
inline void push64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}
inline void put64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
}
inline std::uint32_t get32(const Bytes& in, std::size_t at) {
  // The top byte is cast first, because shifting a promoted int by 24 could overflow into its sign
  // bit.
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

class ObjectWriter {
 public:
  std::uint16_t machine = 0xF8;
  std::uint16_t file_type = 1;  // ET_REL
  bool rel = false;             // SHT_REL instead of SHT_RELA
  bool extended_indices = false;
  // ELFCLASS64 layout (no compression or segments in this form), for values
  // that do not fit the 32-bit form.
  bool elf64 = false;

  // Returns the section's header index (user sections are numbered from 1).
  std::size_t section(std::string name, std::uint32_t type, std::uint32_t flags, Bytes data,
                      std::uint32_t alignment = 4) {
    // User sections become headers 1..n in call order, so the returned size equals the new header
    // index.
    sections_.push_back(UserSection{std::move(name), type, flags, alignment, std::move(data), 0, 0});
    return sections_.size();
  }
  std::size_t text(std::string name, Bytes data, std::uint32_t alignment = 4) {
    return section(std::move(name), sht_progbits, shf_alloc | shf_execinstr, std::move(data), alignment);
  }
  std::size_t nobits(std::string name, std::uint64_t size, std::uint32_t alignment = 4,
                     std::uint32_t flags = shf_alloc | shf_write) {
    // NOBITS sections carry no bytes. Their size is kept in nobits_size and used only for sh_size.
    sections_.push_back(UserSection{std::move(name), sht_nobits, flags, alignment, {}, size, 0});
    return sections_.size();
  }
  void compress(std::size_t section_index, std::uint32_t compression_type) {
    // Takes a header index, so it subtracts 1. at() throws for 0 or an index past the user
    // sections.
    sections_.at(section_index - 1).compression = compression_type;
  }

  // Returns the symbol's index (symbols are numbered from 1). `section` is a
  // header index or a reserved index such as shn_abs.
  std::size_t symbol(std::string name, std::uint8_t type, std::uint8_t binding, std::uint32_t section,
                     std::uint64_t value = 0) {
    // The index equals the new size because bytes() writes a null symbol at index 0 ahead of
    // these.
    symbols_.push_back(SymbolSpec{std::move(name), type, binding, section, value});
    return symbols_.size();
  }
  std::size_t global(std::string name, std::size_t section, std::uint64_t value = 0) {
    return symbol(std::move(name), stt_func, stb_global, static_cast<std::uint32_t>(section), value);
  }
  std::size_t undefined(std::string name) { return symbol(std::move(name), stt_notype, stb_global, shn_undef); }
  std::size_t section_symbol(std::size_t section) {
    // An empty name makes bytes() write st_name 0 without adding a string.
    return symbol("", stt_section, stb_local, static_cast<std::uint32_t>(section));
  }

  void relocation(std::size_t section, std::uint64_t offset, std::uint32_t type, std::uint32_t symbol,
                  std::int64_t addend = 0) {
    // Entries are grouped per target section only in bytes(), in the order they were added.
    relocations_.push_back(RelocationSpec{section, offset, type, symbol, addend});
  }

  void segment(std::uint32_t type, std::uint32_t virtual_address, std::uint32_t memory_size, Bytes data) {
    segments_.push_back(SegmentSpec{type, virtual_address, memory_size, std::move(data)});
  }

  // Builds the whole image on each call. Headers are ordered: null, user sections, one relocation
  // section per distinct target in first-use order, .symtab, .strtab, .symtab_shndx when enabled,
  // then .shstrtab. Links between them are computed from this order, so the order must be kept.
  Bytes bytes() const {
    // Header names and the order of the generated sections.
    std::vector<Header> headers(1);
    for (const auto& s : sections_) {
      Header h{s.name, s.type, s.flags, 0, 0, s.alignment, 0, 0, {}};
      h.data = s.data;
      h.size = s.type == sht_nobits ? s.nobits_size : static_cast<std::uint32_t>(s.data.size());
      if (s.compression != 0) {
        h.flags |= shf_compressed;
        // A compressed section stores the 12-byte compression header plus the stream, and sh_size
        // becomes that stored length.
        h.data = compressed(s.data, s.compression, s.alignment);
        h.size = static_cast<std::uint32_t>(h.data.size());
      }
      headers.push_back(std::move(h));
    }
    const std::size_t user_count = sections_.size();
    std::vector<std::size_t> targets;
    for (const auto& r : relocations_) {
      if (std::find(targets.begin(), targets.end(), r.section) == targets.end()) targets.push_back(r.section);
    }
    // .symtab follows the user and relocation sections. For 2 user sections and 1 target its index
    // is 4.
    const std::size_t symtab_index = user_count + targets.size() + 1;
    for (std::size_t target : targets) {
      Header h{(rel ? ".rel" : ".rela") + sections_.at(target - 1).name, rel ? sht_rel : sht_rela, 0x40, 0, 0, 4,
               static_cast<std::uint32_t>(symtab_index), static_cast<std::uint32_t>(target), {}};
      // REL has 2 words per entry and RELA 3. That gives 8 or 12 bytes in ELF32 and 16 or 24 in
      // ELF64.
      h.entsize = (rel ? 2 : 3) * (elf64 ? 8 : 4);
      for (const auto& r : relocations_) {
        if (r.section != target) continue;
        if (elf64) {
          push64(h.data, r.offset);
          push64(h.data, std::uint64_t{r.symbol} << 32 | r.type);
          if (!rel) push64(h.data, static_cast<std::uint64_t>(r.addend));
        } else {
          push32(h.data, static_cast<std::uint32_t>(r.offset));
          // ELF32 r_info packs the symbol above an 8-bit type. Symbol 1 with type 8 gives 0x108.
          push32(h.data, r.symbol << 8 | (r.type & 0xFF));
          if (!rel) push32(h.data, static_cast<std::uint32_t>(r.addend));
        }
      }
      h.size = h.data.size();
      headers.push_back(std::move(h));
    }
    // Leading zero bytes make offset 0 the empty name, and make entry 0 of both tables the null
    // symbol.
    Bytes strtab{0};
    Bytes symtab(elf64 ? 24 : 16, 0);
    Bytes shndx_table(4, 0);
    std::uint32_t first_global = 1;
    for (const auto& sym : symbols_) {
      const auto name_offset = static_cast<std::uint32_t>(strtab.size());
      if (!sym.name.empty()) {
        strtab.insert(strtab.end(), sym.name.begin(), sym.name.end());
        strtab.push_back(0);
      }
      // Undefined symbols and reserved indices from 0xFF00 up are never redirected through
      // .symtab_shndx.
      const bool ordinary = sym.section != shn_undef && sym.section < 0xFF00;
      const bool xindex = extended_indices && ordinary;
      push32(symtab, sym.name.empty() ? 0 : name_offset);
      if (!elf64) {
        push32(symtab, static_cast<std::uint32_t>(sym.value));
        push32(symtab, 0);
      }
      symtab.push_back(static_cast<std::uint8_t>(sym.binding << 4 | sym.type));
      symtab.push_back(0);
      push16(symtab, static_cast<std::uint16_t>(xindex ? shn_xindex : sym.section));
      if (elf64) {
        push64(symtab, sym.value);
        push64(symtab, 0);
      }
      push32(shndx_table, xindex ? sym.section : 0);
      // sh_info must be one past the last local's table index. Position p in symbols_ is table
      // index p + 1, hence p + 2. Locals at positions 0 and 1 give 3.
      if (sym.binding == stb_local) first_global = static_cast<std::uint32_t>(&sym - symbols_.data()) + 2;
    }
    // link is symtab_index + 1 because .strtab is pushed directly after .symtab.
    Header symtab_header{".symtab", sht_symtab, 0, 0, 0, 4, static_cast<std::uint32_t>(symtab_index + 1),
                         first_global, symtab};
    symtab_header.entsize = elf64 ? 24 : 16;
    symtab_header.size = symtab.size();
    headers.push_back(symtab_header);
    headers.push_back(Header{".strtab", sht_strtab, 0, static_cast<std::uint32_t>(strtab.size()), 0, 1, 0, 0, strtab});
    if (extended_indices) {
      Header h{".symtab_shndx", sht_symtab_shndx, 0, static_cast<std::uint32_t>(shndx_table.size()), 0, 4,
               static_cast<std::uint32_t>(symtab_index), 0, shndx_table};
      h.entsize = 4;
      headers.push_back(h);
    }
    const std::size_t shstrtab_index = headers.size();
    headers.push_back(Header{".shstrtab", sht_strtab, 0, 0, 0, 1, 0, 0, {}});
    Bytes shstrtab{0};
    // Header 0 keeps name offset 0. Every other name is appended to .shstrtab, including
    // .shstrtab's own name.
    std::vector<std::uint32_t> name_offsets(headers.size(), 0);
    for (std::size_t i = 1; i < headers.size(); ++i) {
      name_offsets[i] = static_cast<std::uint32_t>(shstrtab.size());
      shstrtab.insert(shstrtab.end(), headers[i].name.begin(), headers[i].name.end());
      shstrtab.push_back(0);
    }
    headers[shstrtab_index].data = shstrtab;
    headers[shstrtab_index].size = static_cast<std::uint32_t>(shstrtab.size());

    // File layout: ELF header, program headers, segment data, section
    // contents at their alignment, section header table.
    const std::size_t header_size = elf64 ? 64 : 52;
    Bytes out(header_size, 0);
    // Program headers are written only at the ELF32 offset 52, right after the header, each 32
    // bytes.
    const std::uint32_t phoff = segments_.empty() ? 0 : 52;
    out.resize(header_size + 32 * segments_.size(), 0);
    std::vector<std::uint32_t> segment_offsets;
    for (const auto& seg : segments_) {
      segment_offsets.push_back(static_cast<std::uint32_t>(out.size()));
      out.insert(out.end(), seg.data.begin(), seg.data.end());
    }
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      const std::size_t at = 52 + 32 * i;
      const auto& seg = segments_[i];
      put32(out, at, seg.type);
      put32(out, at + 4, segment_offsets[i]);
      put32(out, at + 8, seg.virtual_address);
      // Both p_vaddr and p_paddr take virtual_address.
      put32(out, at + 12, seg.virtual_address);
      put32(out, at + 16, static_cast<std::uint32_t>(seg.data.size()));
      put32(out, at + 20, seg.memory_size);
      put32(out, at + 24, 5);
      put32(out, at + 28, 4);
    }
    for (std::size_t i = 1; i < headers.size(); ++i) {
      // The alignment is raised to at least 1 to avoid modulo by zero. A NOBITS section gets an
      // offset but adds no bytes.
      const std::uint32_t align = std::max<std::uint32_t>(headers[i].alignment, 1);
      while (out.size() % align != 0) out.push_back(0);
      headers[i].offset = static_cast<std::uint32_t>(out.size());
      out.insert(out.end(), headers[i].data.begin(), headers[i].data.end());
    }
    while (out.size() % 8 != 0) out.push_back(0);
    const std::size_t shoff = out.size();
    // Address-sized fields: 4 bytes in ELF32, 8 in ELF64.
    const auto push_word = [&](std::uint64_t v) { elf64 ? push64(out, v) : push32(out, static_cast<std::uint32_t>(v)); };
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const Header& h = headers[i];
      std::uint64_t size = h.size;
      std::uint32_t link = h.link;
      // In extended mode e_shnum is written as 0 and e_shstrndx as shn_xindex. The real count and
      // string-table index go into header 0's sh_size and sh_link.
      if (i == 0 && extended_indices) {
        size = headers.size();
        link = static_cast<std::uint32_t>(shstrtab_index);
      }
      push32(out, name_offsets[i]);
      push32(out, h.type);
      push_word(h.flags);
      push_word(0);
      push_word(h.offset);
      push_word(size);
      push32(out, link);
      push32(out, h.info);
      push_word(h.alignment);
      push_word(h.entsize);
    }
    // The remaining ident bytes stay zero. Class 1 is ELF32 and 2 is ELF64, followed by
    // little-endian data and version 1.
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(elf64 ? 2 : 1), 1, 1};
    std::memcpy(out.data(), ident, sizeof ident);
    put16(out, 16, file_type);
    put16(out, 18, machine);
    put32(out, 20, 1);
    // e_ehsize follows e_flags, whose offset differs because ELF64 uses 8-byte entry and offset
    // fields.
    std::size_t at = 0;  // where e_ehsize sits
    if (elf64) {
      put64(out, 40, shoff);
      at = 52;
    } else {
      put32(out, 28, phoff);
      put32(out, 32, static_cast<std::uint32_t>(shoff));
      at = 40;
    }
    put16(out, at, static_cast<std::uint16_t>(header_size));
    put16(out, at + 2, segments_.empty() ? 0 : 32);
    put16(out, at + 4, static_cast<std::uint16_t>(segments_.size()));
    put16(out, at + 6, elf64 ? 64 : 40);
    // In extended mode these header fields defer to section header 0, as written above.
    put16(out, at + 8, static_cast<std::uint16_t>(extended_indices ? 0 : headers.size()));
    put16(out, at + 10, static_cast<std::uint16_t>(extended_indices ? shn_xindex : shstrtab_index));
    return out;
  }

 private:
  struct UserSection {
    std::string name;
    std::uint32_t type, flags, alignment;
    Bytes data;
    std::uint64_t nobits_size;
    // compression 0 means stored plain. Otherwise it is the ch_type written into the compression
    // header.
    std::uint32_t compression;
  };
  struct SymbolSpec {
    std::string name;
    std::uint8_t type, binding;
    std::uint32_t section;
    std::uint64_t value;
  };
  struct RelocationSpec {
    std::size_t section;
    std::uint64_t offset;
    std::uint32_t type, symbol;
    std::int64_t addend;
  };
  struct SegmentSpec {
    std::uint32_t type, virtual_address, memory_size;
    Bytes data;
  };
  struct Header {
    std::string name;
    std::uint32_t type, flags;
    // size is 64-bit so NOBITS and ELF64 sizes fit. offset is filled in only during layout.
    std::uint64_t size, offset;
    std::uint32_t alignment, link, info;
    Bytes data;
    // Stays 0 for sections without fixed-size entries.
    std::uint32_t entsize = 0;
  };

  // Compresses with zlib at level 9 or zstd at level 3 and throws on failure. It prefixes the
  // ELF32 compression header of type, uncompressed size and alignment, so 300 input bytes give
  // ch_size 300.
  static Bytes compressed(const Bytes& data, std::uint32_t type, std::uint32_t alignment) {
    Bytes stream;
    if (type == compress_zlib) {
      uLongf length = compressBound(data.size());
      stream.resize(length);
      if (compress2(stream.data(), &length, data.data(), data.size(), 9) != Z_OK) throw std::runtime_error("zlib");
      stream.resize(length);
    } else {
      stream.resize(ZSTD_compressBound(data.size()));
      const std::size_t length = ZSTD_compress(stream.data(), stream.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(length)) throw std::runtime_error("zstd");
      stream.resize(length);
    }
    Bytes out;
    push32(out, type);
    push32(out, static_cast<std::uint32_t>(data.size()));
    push32(out, alignment);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
  }

  std::vector<UserSection> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<RelocationSpec> relocations_;
  std::vector<SegmentSpec> segments_;
};

}  // namespace qor_elf_test
