// A small ELF32 reader of the tests' own, so that the tests do not trust the
// writer they check. Compressed sections are inflated here with zlib/zstd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor_sdk_test {

struct ViewSection {
    std::string name;
    std::uint32_t type, flags, offset, size, link, info, align, entsize;
    std::vector<std::uint8_t> data;  // uncompressed contents (empty for nobits)
};

struct ViewSymbol {
    std::string name;
    std::uint8_t binding, type;
    std::uint32_t shndx;  // resolved through .symtab_shndx
    std::uint16_t raw_shndx;
    std::uint32_t value;
};

struct ViewRelocation {
    std::string section;  // the section it applies to
    std::uint32_t offset, type, symbol;
    std::string symbol_name;  // the section's name for a section symbol
    std::int64_t addend;
};

struct ObjectSummary {
    std::vector<std::string> sections, defined_symbols, undefined_symbols;
    std::vector<std::uint32_t> relocation_types;
};

struct ElfView {
    std::uint16_t type = 0, machine = 0, raw_shnum = 0, raw_shstrndx = 0;
    std::vector<ViewSection> sections;  // index 0 is the null section
    std::vector<ViewSymbol> symbols;    // index 0 is the null symbol
    std::vector<ViewRelocation> relocations;

    const ViewSection* section(const std::string& name) const;
    const ViewSymbol* symbol(const std::string& name) const;
    std::uint32_t word(const std::string& section, std::uint32_t offset) const;
    ObjectSummary summary() const;
};

// Fails the calling test and returns what it could read on a malformed file.
ElfView read_elf(const std::vector<std::uint8_t>& bytes);

}  // namespace qor_sdk_test
