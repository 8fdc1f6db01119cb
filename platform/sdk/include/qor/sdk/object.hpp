// The relocatable object as the writers see it: sections, the symbol table
// in its final order and each section's relocations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {

inline constexpr std::uint8_t stb_local = 0;
inline constexpr std::uint8_t stb_global = 1;
inline constexpr std::uint8_t stb_weak = 2;
inline constexpr std::uint8_t stt_notype = 0;
inline constexpr std::uint8_t stt_object = 1;
inline constexpr std::uint8_t stt_func = 2;
inline constexpr std::uint8_t stt_section = 3;
inline constexpr std::uint8_t stt_file = 4;

inline constexpr int undefined_section = -1;
inline constexpr int absolute_section = -2;

struct Symbol {
    std::string name;  // empty for section symbols
    std::uint8_t binding = stb_local;
    std::uint8_t type = stt_notype;
    int section = undefined_section;  // index into Object::sections, or one of the two markers
    std::uint32_t value = 0;
};

struct Relocation {
    std::uint32_t offset = 0;
    std::uint32_t type = 0;
    std::uint32_t symbol = 0;  // index into the symbol table, the null entry counting as 0
    std::int64_t addend = 0;
};

struct Object {
    std::vector<Section> sections;
    std::vector<std::vector<Relocation>> relocations;  // one list per section
    std::vector<Symbol> symbols;                       // without the null entry
    std::uint32_t first_global = 0;                    // table index of the first non-local symbol
    bool implicit_addends = false;                     // REL instead of RELA
};

// Settles symbols and relocations. With `implicit_addends` references to
// plain labels go through local "$label" symbols and every addend must be 0.
std::expected<Object, AsmError> build_object(Program program, const std::string& file_name,
                                             bool implicit_addends);

}  // namespace qor_platform_sdk
