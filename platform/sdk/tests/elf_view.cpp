/*
 * Parses a little-endian ELF32 object held in memory into an ElfView for the tests: section
 * headers with their contents, the symbol table and the entries of REL and RELA sections. read_elf
 * works in passes. It first copies each section's bytes, inflating compressed ones. It then turns
 * name offsets into strings once the section-name table is known. Next it reads the symbols, and
 * last the relocations, which need both section and symbol names. A header that is not
 * little-endian ELF32 fails the test and yields an empty view.
 */
#include "elf_view.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace qor_sdk_test {
namespace {

// Little-endian reads. The top byte is widened before the shift by 24 so that it cannot reach the
// sign bit of int.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Reads a NUL-terminated name from a string table. It stops at the table's end if no NUL comes, so
// an offset past the end gives an empty string.
std::string c_string(const std::vector<std::uint8_t>& table, std::uint32_t at) {
    std::string text;
    while (at < table.size() && table[at] != 0) text += static_cast<char>(table[at++]);
    return text;
}

// Expands an SHF_COMPRESSED section. The 12-byte Elf32_Chdr holds the kind (1 zlib, 2 zstd) and
// the uncompressed size, and the stream starts after it. A size mismatch or another kind fails the
// test, but the buffer is still returned.
std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& raw) {
    const std::uint32_t kind = u32(raw, 0);
    std::vector<std::uint8_t> out(u32(raw, 4));
    if (kind == 1) {
        uLongf length = out.size();
        EXPECT_EQ(uncompress(out.data(), &length, raw.data() + 12, raw.size() - 12), Z_OK);
        EXPECT_EQ(length, out.size());
    } else {
        EXPECT_EQ(kind, 2u);
        const std::size_t length = ZSTD_decompress(out.data(), out.size(), raw.data() + 12, raw.size() - 12);
        EXPECT_EQ(length, out.size());
    }
    return out;
}

}  // namespace

ElfView read_elf(const std::vector<std::uint8_t>& bytes) {
    ElfView view;
    // Checks room for the 52-byte ELF32 header, the first magic bytes, class 1 (32-bit) and data
    // encoding 1 (little-endian).
    if (bytes.size() < 52 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[4] != 1 || bytes[5] != 1) {
        ADD_FAILURE() << "not a little-endian ELF32 file";
        return view;
    }
    view.type = u16(bytes, 16);
    view.machine = u16(bytes, 18);
    const std::uint32_t shoff = u32(bytes, 32);
    view.raw_shnum = u16(bytes, 48);
    view.raw_shstrndx = u16(bytes, 50);
    // With no section header table, the view holds only the header fields.
    if (shoff == 0) return view;
    std::uint32_t shnum = view.raw_shnum;
    std::uint32_t shstrndx = view.raw_shstrndx;
    // ELF extended numbering: a count of 0 means the real count is in section 0's sh_size, and
    // SHN_XINDEX (0xFFFF) means the name table's index is in section 0's sh_link.
    if (shnum == 0) shnum = u32(bytes, shoff + 20);
    if (shstrndx == 0xFFFF) shstrndx = u32(bytes, shoff + 24);
    for (std::uint32_t i = 0; i < shnum; ++i) {
        // Each Elf32_Shdr is 40 bytes, so section 2's header starts at shoff + 80.
        const std::size_t at = shoff + 40 * i;
        ViewSection s{"", u32(bytes, at + 4), u32(bytes, at + 8), u32(bytes, at + 16), u32(bytes, at + 20),
                      u32(bytes, at + 24), u32(bytes, at + 28), u32(bytes, at + 32), u32(bytes, at + 36), {}};
        // The name offset is kept as decimal text until the name table has been read, since that
        // table may come after this section.
        s.name = std::to_string(u32(bytes, at));  // resolved below
        // NOBITS (8) and NULL (0) sections have no bytes in the file, so their data stays empty.
        if (s.type != 8 && s.type != 0) {
            s.data.assign(bytes.begin() + s.offset, bytes.begin() + s.offset + s.size);
            if (s.flags & 0x800) s.data = inflate(s.data);
        }
        view.sections.push_back(std::move(s));
    }
    // Names are resolved only after every section's data has been read.
    const auto names = view.sections.at(shstrndx).data;
    for (auto& s : view.sections) s.name = c_string(names, static_cast<std::uint32_t>(std::stoul(s.name)));

    const ViewSection* symtab = view.section(".symtab");
    const ViewSection* shndx = view.section(".symtab_shndx");
    if (symtab == nullptr) return view;
    // The symbol table's sh_link gives the index of its string table.
    const auto& strings = view.sections.at(symtab->link).data;
    // Elf32_Sym entries are 16 bytes: the name at 0, the value at 4, st_info at 12 (binding in the
    // high nibble, type in the low) and st_shndx at 14.
    for (std::uint32_t at = 0; at + 16 <= symtab->data.size(); at += 16) {
        ViewSymbol symbol{c_string(strings, u32(symtab->data, at)), static_cast<std::uint8_t>(symtab->data[at + 12] >> 4),
                          static_cast<std::uint8_t>(symtab->data[at + 12] & 0xF), u16(symtab->data, at + 14),
                          u16(symtab->data, at + 14), u32(symtab->data, at + 4)};
        // For SHN_XINDEX the real index is the symbol's 4-byte entry in .symtab_shndx, at at / 4:
        // symbol 3, at byte 48, reads its index at byte 12.
        if (symbol.shndx == 0xFFFF && shndx != nullptr) symbol.shndx = u32(shndx->data, at / 4);
        view.symbols.push_back(symbol);
    }
    for (const ViewSection& s : view.sections) {
        // Only RELA (4, 12-byte entries with an addend) and REL (9, 8-byte entries) are read; the
        // section's sh_info is the index of the section being patched.
        if (s.type != 4 && s.type != 9) continue;
        const std::uint32_t entry = s.type == 4 ? 12 : 8;
        for (std::uint32_t at = 0; at + entry <= s.data.size(); at += entry) {
            const std::uint32_t info = u32(s.data, at + 4);
            // r_info holds the symbol index above bit 8 and the type in the low byte, so 0x205 is
            // symbol 2, type 5. A section symbol (type 3) is named after its section.
            const ViewSymbol& target = view.symbols.at(info >> 8);
            ViewRelocation relocation{view.sections.at(s.info).name, u32(s.data, at), info & 0xFF, info >> 8,
                                      target.type == 3 ? view.sections.at(target.shndx).name : target.name,
                                      s.type == 4 ? static_cast<std::int32_t>(u32(s.data, at + 8)) : 0};
            view.relocations.push_back(relocation);
        }
    }
    return view;
}

// Returns the first section with this name, or null.
const ViewSection* ElfView::section(const std::string& name) const {
    for (const auto& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

const ViewSymbol* ElfView::symbol(const std::string& name) const {
    for (const auto& s : symbols) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Fails the test and gives 0 when the section is missing or the 4 bytes run past its contents.
std::uint32_t ElfView::word(const std::string& name, std::uint32_t offset) const {
    const ViewSection* s = section(name);
    if (s == nullptr || offset + 4 > s->data.size()) {
        ADD_FAILURE() << "no word at " << name << "+" << offset;
        return 0;
    }
    return u32(s->data, offset);
}

// The summary as the product's object check forms it.
ObjectSummary ElfView::summary() const {
    ObjectSummary result;
    // Index 0, the null section and null symbol, is left out.
    for (std::size_t i = 1; i < sections.size(); ++i) result.sections.push_back(sections[i].name);
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        const ViewSymbol& s = symbols[i];
        // FILE symbols (type 4) and unnamed ones are skipped. Section index 0 marks an undefined
        // symbol.
        if (s.name.empty() || s.type == 4) continue;
        if (s.shndx == 0) {
            result.undefined_symbols.push_back(s.name);
            continue;
        }
        // Indexes from 0xFF00 up are reserved values, not sections. Only objects, functions and
        // untyped symbols count, leaving out local untyped ones whose name begins with '$'.
        const bool reserved = s.shndx >= 0xFF00;
        const bool kind = s.type == 1 || s.type == 2 || (s.type == 0 && (s.binding != 0 || s.name[0] != '$'));
        if (!reserved && kind) result.defined_symbols.push_back(s.name);
    }
    // Sorted so that comparisons do not depend on table order; relocation types are also made
    // distinct.
    std::sort(result.defined_symbols.begin(), result.defined_symbols.end());
    std::sort(result.undefined_symbols.begin(), result.undefined_symbols.end());
    for (const auto& r : relocations) result.relocation_types.push_back(r.type);
    std::sort(result.relocation_types.begin(), result.relocation_types.end());
    result.relocation_types.erase(std::unique(result.relocation_types.begin(), result.relocation_types.end()),
                                  result.relocation_types.end());
    return result;
}

}  // namespace qor_sdk_test
