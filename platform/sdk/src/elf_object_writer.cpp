// The relocatable object. Every section is first described with its
// contents, then laid out in header order at its alignment after the file
// header, with the section header table last.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "byte_writer.hpp"
#include "elf_constants.hpp"
#include "qor/sdk/elf_writer.hpp"

namespace qor_platform_sdk {
namespace {

struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
    std::vector<std::uint8_t> contents;  // empty for nobits
    std::uint32_t file_alignment = 1;
    std::uint32_t offset = 0;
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

std::expected<std::vector<std::uint8_t>, std::string> compress(const Section& section, Compression compression) {
    std::vector<std::uint8_t> stream;
    if (compression == Compression::zlib) {
        stream = zlib_stored_stream(section.data);
    } else {
        auto frame = zstd_frame(section.data);
        if (!frame) return std::unexpected(fmt::format("compressing {}: {}", section.name, frame.error()));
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
    header.name = names.add(section.name);
    header.type = section.nobits ? elf::sht_nobits : elf::sht_progbits;
    header.flags = section.flags;
    header.size = section.size();
    header.addralign = section.align;
    header.file_alignment = section.align;
    if (!section.nobits) header.contents = section.data;
    return header;
}

SectionHeader table_section(std::uint32_t name, std::uint32_t type, std::vector<std::uint8_t> contents,
                            std::uint32_t link, std::uint32_t info, std::uint32_t entsize) {
    SectionHeader header;
    header.name = name;
    header.type = type;
    header.link = link;
    header.info = info;
    header.entsize = entsize;
    header.addralign = header.file_alignment = entsize == 0 ? 1 : 4;
    header.size = static_cast<std::uint32_t>(contents.size());
    header.contents = std::move(contents);
    return header;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_relocatable(const Object& object,
                                                                        const ObjectLayout& layout) {
    StringTable section_names;
    StringTable symbol_names;
    std::vector<SectionHeader> headers(1);

    for (const Section& section : object.sections) {
        SectionHeader header = user_section(section, section_names);
        if (layout.compression != Compression::none && !section.nobits && (section.flags & shf_alloc)) {
            auto contents = compress(section, layout.compression);
            if (!contents) return std::unexpected(contents.error());
            header.flags |= elf::shf_compressed;
            header.contents = std::move(*contents);
            header.size = static_cast<std::uint32_t>(header.contents.size());
            header.file_alignment = std::max<std::uint32_t>(section.align, 4);
        }
        headers.push_back(std::move(header));
    }

    std::size_t relocation_sections = 0;
    for (const auto& list : object.relocations) relocation_sections += list.empty() ? 0 : 1;
    const auto symtab_index = static_cast<std::uint32_t>(headers.size() + relocation_sections);
    const std::uint32_t strtab_index = symtab_index + (layout.extended_indices ? 2 : 1);
    const std::uint32_t shstrtab_index = strtab_index + 1;

    for (std::size_t i = 0; i < object.sections.size(); ++i) {
        const auto& list = object.relocations[i];
        if (list.empty()) continue;
        const std::string prefix = object.implicit_addends ? ".rel" : ".rela";
        SectionHeader header;
        header.name = section_names.add(prefix + object.sections[i].name);
        header.type = object.implicit_addends ? elf::sht_rel : elf::sht_rela;
        header.flags = elf::shf_info_link;
        header.link = symtab_index;
        header.info = static_cast<std::uint32_t>(i + 1);
        header.addralign = header.file_alignment = 4;
        header.entsize = object.implicit_addends ? 8 : 12;
        ByteWriter out;
        for (const Relocation& relocation : list) {
            out.u32(relocation.offset);
            out.u32(relocation.symbol << 8 | (relocation.type & 0xFF));
            if (!object.implicit_addends) out.u32(static_cast<std::uint32_t>(relocation.addend));
        }
        header.contents = out.take();
        header.size = static_cast<std::uint32_t>(header.contents.size());
        headers.push_back(std::move(header));
    }

    ByteWriter symtab;
    ByteWriter shndx;
    for (int i = 0; i < 4; ++i) symtab.u32(0);  // the null symbol
    shndx.u32(0);
    for (const Symbol& symbol : object.symbols) {
        std::uint16_t index = elf::shn_undef;
        std::uint32_t extended = 0;
        if (symbol.section == absolute_section) {
            index = elf::shn_abs;
        } else if (symbol.section >= 0) {
            extended = static_cast<std::uint32_t>(symbol.section + 1);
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

    headers.push_back(table_section(section_names.add(".symtab"), elf::sht_symtab, symtab.take(), strtab_index,
                                    object.first_global, 16));
    if (layout.extended_indices) {
        headers.push_back(table_section(section_names.add(".symtab_shndx"), elf::sht_symtab_shndx, shndx.take(),
                                        symtab_index, 0, 4));
    }
    headers.push_back(table_section(section_names.add(".strtab"), elf::sht_strtab, symbol_names.bytes(), 0, 0, 0));
    const std::uint32_t shstrtab_name = section_names.add(".shstrtab");
    headers.push_back(table_section(shstrtab_name, elf::sht_strtab, section_names.bytes(), 0, 0, 0));

    const auto section_count = static_cast<std::uint32_t>(headers.size());
    constexpr std::uint32_t shn_loreserve = 0xFF00;
    if (section_count >= shn_loreserve && !layout.extended_indices) {
        return std::unexpected(fmt::format("{} sections do not fit the ELF header; expected fewer than {} (or "
                                           "--qor-xindex)", section_count, shn_loreserve));
    }
    if (layout.extended_indices) {
        headers[0].size = section_count;
        headers[0].link = shstrtab_index;
    }

    ByteWriter body;
    for (std::uint32_t i = 0; i < elf::ehdr_size; ++i) body.u8(0);  // the file header, written last
    for (std::size_t i = 1; i < headers.size(); ++i) {
        body.pad_to(headers[i].file_alignment);
        headers[i].offset = static_cast<std::uint32_t>(body.size());
        body.bytes(headers[i].contents);
    }
    body.pad_to(4);
    const auto shoff = static_cast<std::uint32_t>(body.size());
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
                            .shoff = shoff,
                            .shnum = static_cast<std::uint16_t>(layout.extended_indices ? 0 : section_count),
                            .shstrndx = static_cast<std::uint16_t>(layout.extended_indices ? elf::shn_xindex
                                                                                           : shstrtab_index)},
                           em_kestrane);
    std::vector<std::uint8_t> file = body.take();
    const std::vector<std::uint8_t> header_bytes = file_header.take();
    std::copy(header_bytes.begin(), header_bytes.end(), file.begin());
    return file;
}

}  // namespace qor_platform_sdk
