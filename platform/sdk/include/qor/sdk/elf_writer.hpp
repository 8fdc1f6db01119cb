// ELF32 little-endian files for machine 0xF8, written by hand.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qor/sdk/assembly.hpp"
#include "qor/sdk/compression.hpp"
#include "qor/sdk/object.hpp"

namespace qor_platform_sdk {

inline constexpr std::uint16_t em_kestrane = 0xF8;

struct ObjectLayout {
    Compression compression = Compression::none;
    bool extended_indices = false;  // SHN_XINDEX symbols, e_shnum and e_shstrndx in section 0
};

// An ET_REL object: null, user sections, .rela/.rel sections, .symtab,
// [.symtab_shndx], .strtab, .shstrtab; contents in header order, the header
// table last.
std::expected<std::vector<std::uint8_t>, std::string> write_relocatable(const Object& object,
                                                                        const ObjectLayout& layout);

// An ET_EXEC file with one PT_LOAD segment at `address` holding the
// program's only section; a program with references is refused.
std::expected<std::vector<std::uint8_t>, AsmError> write_executable(const Program& program,
                                                                    std::uint32_t address);

}  // namespace qor_platform_sdk
