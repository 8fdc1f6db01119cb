// The relocatable object. Every section is first described with its
// contents, then laid out in header order at its alignment after the file
// header, with the section header table last. The layout is checked against
// the object limit before any byte of the file is made, which also keeps
// every offset, size and symbol index within what ELF32 can hold.
#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>

#include "byte_writer.hpp"
#include "elf_constants.hpp"
#include "qor/sdk/elf_writer.hpp"
#include "qor/sdk/limits.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

// Builds the relocatable ELF32 file in this section order: the null header, one header per user
// section, one .rel or .rela table per section that has relocations, .symtab, .symtab_shndx if
// extended indices are on, .strtab, and .shstrtab. Symbol and relocation indices are computed
// before the tables are filled. lay_out then assigns offsets that the writing pass reproduces with
// pad_to. The file header is written last, over 52 bytes kept at the front.
struct SectionHeader {
    std::string title;  // for messages
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
    std::vector<std::uint8_t> owned;                   // tables and compressed sections
    const std::vector<std::uint8_t>* user = nullptr;  // an uncompressed user section's data, not copied
    std::uint32_t file_alignment = 1;
    std::uint32_t offset = 0;

    // nobits sections have neither pointer set, so they return empty owned data and take no file
    // space.
    const std::vector<std::uint8_t>& contents() const { return user != nullptr ? *user : owned; }  // empty: nobits
};

class StringTable {
public:
    std::uint32_t add(const std::string& text) {
        if (text.empty()) return 0;
        const auto offset = static_cast<std::uint32_t>(bytes_.size());
        bytes_ += text;
        bytes_ += '\0';
        return offset;
    }
    std::vector<std::uint8_t> bytes() const { return {bytes_.begin(), bytes_.end()}; }

private:
    std::string bytes_{'\0'};
};

// Output is a 12-byte ELF compression header (type, uncompressed size, alignment) followed by the
// compressed stream.
std::expected<std::vector<std::uint8_t>, std::string> compress(const Section& section, Compression compression) {
    std::vector<std::uint8_t> stream;
    if (compression == Compression::zlib) {
        stream = zlib_stored_stream(section.data);
    } else {
        auto frame = zstd_frame(section.data);
        if (!frame) return std::unexpected(fmt::format("compressing {}: {}", shown_name(section.name), frame.error()));
        stream = std::move(*frame);
    }
    ByteWriter out;
    out.u32(compression == Compression::zlib ? elfcompress_zlib : elfcompress_zstd);
    out.u32(section.size());
    out.u32(section.align);
    out.bytes(stream);
    return out.take();
}

SectionHeader user_section(const Section& section, StringTable& names) {
    SectionHeader header;
    header.title = section.name;
    header.name = names.add(section.name);
    header.type = section.nobits ? elf::sht_nobits : elf::sht_progbits;
    header.flags = section.flags;
    header.size = section.size();
    header.addralign = section.align;
    header.file_alignment = section.align;
    // The data is pointed to, not copied, so the Section must outlive the SectionHeader.
    if (!section.nobits) header.user = &section.data;
    return header;
}

SectionHeader table_section(std::string_view title, StringTable& names, std::uint32_t type,
                            std::vector<std::uint8_t> contents, std::uint32_t link, std::uint32_t info,
                            std::uint32_t entsize) {
    SectionHeader header;
    header.title = title;
    header.name = names.add(header.title);
    header.type = type;
    header.link = link;
    header.info = info;
    header.entsize = entsize;
    // Tables with fixed-size entries are 4-aligned. String tables, with entsize 0, are
    // byte-aligned.
    header.addralign = header.file_alignment = entsize == 0 ? 1 : 4;
    header.owned = std::move(contents);
    return header;
}

// Gives every section its offset and every file-backed section its size;
// returns the offset of the section header table.
std::expected<std::uint32_t, std::string> lay_out(std::vector<SectionHeader>& headers) {
    std::uint64_t end = elf::ehdr_size;
    const auto too_large = [&](const std::string& where) {
        return std::unexpected(fmt::format("the object would grow to 0x{:x} bytes at {}; the limit is 0x{:x}", end,
                                           where, max_object_size));
    };
    // Index 0, the null section, takes no file space and keeps offset 0.
    for (std::size_t i = 1; i < headers.size(); ++i) {
        SectionHeader& header = headers[i];
        // Rounds up to the section's alignment. For example, an end of 53 with alignment 4 puts
        // the section at 56.
        const std::uint64_t offset = (end + header.file_alignment - 1) / header.file_alignment * header.file_alignment;
        end = offset + header.contents().size();
        if (end > max_object_size) return too_large("section " + shown_name(header.title));
        header.offset = static_cast<std::uint32_t>(offset);
        // nobits sections keep the size set from the source, because their contents are empty.
        if (header.type != elf::sht_nobits) header.size = static_cast<std::uint32_t>(header.contents().size());
    }
    // The header table is 4-aligned and lies after the last section, so its end is the file's
    // length.
    const std::uint64_t table = (end + 3) / 4 * 4;
    end = table + std::uint64_t{elf::shdr_size} * headers.size();
    if (end > max_object_size) return too_large("the section header table");
    return static_cast<std::uint32_t>(table);
}

std::expected<std::vector<std::uint8_t>, std::string> relocatable_bytes(const Object& object,
                                                                        const ObjectLayout& layout) {
    StringTable section_names;
    StringTable symbol_names;
    // Header 0 is the null section, so user section i gets ELF index i+1.
    std::vector<SectionHeader> headers(1);

    for (const Section& section : object.sections) {
        SectionHeader header = user_section(section, section_names);
        // Only allocated progbits sections are compressed. nobits sections and non-alloc sections
        // are written as they are.
        if (layout.compression != Compression::none && !section.nobits && (section.flags & shf_alloc)) {
            auto contents = compress(section, layout.compression);
            if (!contents) return std::unexpected(contents.error());
            header.flags |= elf::shf_compressed;
            header.user = nullptr;
            header.owned = std::move(*contents);
            // At least 4, so the 32-bit compression header fields are aligned.
            header.file_alignment = std::max<std::uint32_t>(section.align, 4);
        }
        headers.push_back(std::move(header));
    }

    std::size_t relocation_sections = 0;
    for (const auto& list : object.relocations) relocation_sections += list.empty() ? 0 : 1;
    // The indices are fixed before the tables exist. With two sections and relocations in one:
    // symtab 4, strtab 5, shstrtab 6, or 5, 6, 7 with the shndx table.
    const auto symtab_index = static_cast<std::uint32_t>(headers.size() + relocation_sections);
    const std::uint32_t strtab_index = symtab_index + (layout.extended_indices ? 2 : 1);
    const std::uint32_t shstrtab_index = strtab_index + 1;

    for (std::size_t i = 0; i < object.sections.size(); ++i) {
        const auto& list = object.relocations[i];
        if (list.empty()) continue;
        // REL entries are 8 bytes with the addend left in the section bytes. RELA entries are 12
        // bytes with the addend stored.
        const std::string prefix = object.implicit_addends ? ".rel" : ".rela";
        SectionHeader header;
        header.title = prefix + object.sections[i].name;
        header.name = section_names.add(header.title);
        header.type = object.implicit_addends ? elf::sht_rel : elf::sht_rela;
        header.flags = elf::shf_info_link;
        header.link = symtab_index;
        // sh_info names the section being relocated, with the null header accounted for.
        header.info = static_cast<std::uint32_t>(i + 1);
        header.addralign = header.file_alignment = 4;
        header.entsize = object.implicit_addends ? 8 : 12;
        ByteWriter out;
        for (const Relocation& relocation : list) {
            out.u32(relocation.offset);
            // the object limit holds the symbol table far below 2^24 entries
            out.u32(relocation.symbol << 8 | (relocation.type & 0xFF));
            if (!object.implicit_addends) out.u32(static_cast<std::uint32_t>(relocation.addend));
        }
        header.owned = out.take();
        headers.push_back(std::move(header));
    }

    ByteWriter symtab;
    ByteWriter shndx;
    // Entry 0 of both tables is the null symbol, so both tables stay in step with the symbol
    // indices.
    for (int i = 0; i < 4; ++i) symtab.u32(0);  // the null symbol
    shndx.u32(0);
    for (const Symbol& symbol : object.symbols) {
        std::uint16_t index = elf::shn_undef;
        std::uint32_t extended = 0;
        if (symbol.section == absolute_section) {
            index = elf::shn_abs;
        } else if (symbol.section >= 0) {
            extended = static_cast<std::uint32_t>(symbol.section + 1);
            // With extended indices every section symbol uses SHN_XINDEX, and its real index is
            // placed in the parallel table.
            index = layout.extended_indices ? elf::shn_xindex : static_cast<std::uint16_t>(extended);
        }
        symtab.u32(symbol_names.add(symbol.name));
        symtab.u32(symbol.value);
        symtab.u32(0);  // st_size
        symtab.u8(static_cast<std::uint8_t>(symbol.binding << 4 | symbol.type));
        symtab.u8(0);
        symtab.u16(index);
        shndx.u32(index == elf::shn_xindex ? extended : 0);
    }

    headers.push_back(table_section(".symtab", section_names, elf::sht_symtab, symtab.take(), strtab_index,
                                    object.first_global, 16));
    if (layout.extended_indices) {
        headers.push_back(table_section(".symtab_shndx", section_names, elf::sht_symtab_shndx, shndx.take(),
                                        symtab_index, 0, 4));
    }
    headers.push_back(table_section(".strtab", section_names, elf::sht_strtab, symbol_names.bytes(), 0, 0, 0));
    // the name table holds its own name, so that name is added before its bytes are taken
    SectionHeader shstrtab = table_section(".shstrtab", section_names, elf::sht_strtab, {}, 0, 0, 0);
    shstrtab.owned = section_names.bytes();
    headers.push_back(std::move(shstrtab));

    const auto section_count = static_cast<std::uint32_t>(headers.size());
    constexpr std::uint32_t shn_loreserve = 0xFF00;
    // Indices from 0xFF00 upward are reserved, so this many headers cannot be counted in e_shnum
    // without extended indices.
    if (section_count >= shn_loreserve && !layout.extended_indices) {
        return std::unexpected(fmt::format("{} sections do not fit the ELF header; expected fewer than {} (or "
                                           "--qor-xindex)", section_count, shn_loreserve));
    }
    if (layout.extended_indices) {
        // With extended indices, section 0 carries the section count in sh_size and the name table
        // index in sh_link, and the file header holds 0 and SHN_XINDEX.
        headers[0].size = section_count;
        headers[0].link = shstrtab_index;
    }

    auto shoff = lay_out(headers);
    if (!shoff) return std::unexpected(shoff.error());
    ByteWriter body;
    body.reserve(*shoff + std::size_t{elf::shdr_size} * headers.size());
    // 52 zero bytes reserve the file header's place. Its bytes are copied over them at the end.
    for (std::uint32_t i = 0; i < elf::ehdr_size; ++i) body.u8(0);  // the file header, written last
    for (std::size_t i = 1; i < headers.size(); ++i) {
        // The same rounding as lay_out, so each section lands at the offset its header records.
        body.pad_to(headers[i].file_alignment);
        body.bytes(headers[i].contents());
    }
    body.pad_to(4);
    for (const SectionHeader& header : headers) {
        body.u32(header.name);
        body.u32(header.type);
        body.u32(header.flags);
        body.u32(0);  // sh_addr
        body.u32(header.offset);
        body.u32(header.size);
        body.u32(header.link);
        body.u32(header.info);
        body.u32(header.addralign);
        body.u32(header.entsize);
    }

    ByteWriter file_header;
    elf::write_file_header(file_header,
                           {.type = elf::et_rel,
                            .shoff = *shoff,
                            .shnum = static_cast<std::uint16_t>(layout.extended_indices ? 0 : section_count),
                            .shstrndx = static_cast<std::uint16_t>(layout.extended_indices ? elf::shn_xindex
                                                                                           : shstrtab_index)},
                           em_kestrane);
    std::vector<std::uint8_t> file = body.take();
    const std::vector<std::uint8_t> header_bytes = file_header.take();
    // The header fits in the reserved 52 bytes, so copying over the front of file writes no more.
    std::copy(header_bytes.begin(), header_bytes.end(), file.begin());
    return file;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_relocatable(const Object& object,
                                                                        const ObjectLayout& layout) {
    try {
        // Allocation failure anywhere in building the file becomes an error message instead of an
        // exception.
        return relocatable_bytes(object, layout);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while writing the object"));
    }
}

}  // namespace qor_platform_sdk
