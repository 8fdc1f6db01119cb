// The assembler's line parser, shared by its three source files: lines,
// labels and sections (assembler.cpp), data directives
// (data_directives.cpp) and instructions (instruction_parser.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "line_cursor.hpp"
#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {

// Declares the line parser's shared state and tables. section_defaults gives the fixed flags and
// type of the .text, .data and .bss shorthands. data_widths maps each data directive to its byte
// count and relocation type. The Assembler class keeps the program being built, together with
// indexes by section name and symbol name and the current section. Its member functions are
// defined across three source files.
inline constexpr std::uint32_t reloc_byte = 1;
inline constexpr std::uint32_t reloc_half = 2;
inline constexpr std::uint32_t reloc_setzi = 3;
inline constexpr std::uint32_t reloc_word = 4;
inline constexpr std::uint32_t reloc_dword = 5;
inline constexpr std::uint32_t reloc_branch = 8;

using Result = std::expected<void, AsmError>;

// The shorthand directives .text, .data and .bss.
struct SectionDefault {
    std::string_view name;
    std::uint32_t flags;
    bool nobits;
};
inline constexpr SectionDefault section_defaults[] = {
    {".text", shf_alloc | shf_execinstr, false},
    {".data", shf_alloc | shf_write, false},
    {".bss", shf_alloc | shf_write, true},
};

// One entry per data directive. bytes is how many bytes each value takes, and reloc_type is used
// when the value names a symbol.
struct DataWidth {
    std::string_view directive;
    unsigned bytes;
    std::uint32_t reloc_type;
};
inline constexpr DataWidth data_widths[] = {
    {".byte", 1, reloc_byte}, {".half", 2, reloc_half}, {".word", 4, reloc_word}, {".dword", 8, reloc_dword}};

class Assembler {
public:
    Result line(LineCursor& cursor);
    // This moves program_ out, so it is called once, after the last line.
    Program take() { return std::move(program_); }

private:
    Result labels(LineCursor& cursor);
    Result directive(LineCursor& cursor, std::string_view name, SourceLocation where);
    Result instruction(LineCursor& cursor, std::string_view mnemonic, SourceLocation where);

    Result section_directive(LineCursor& cursor);
    Result switch_section(std::string_view name, std::uint32_t flags, bool nobits, bool explicit_kind,
                          SourceLocation where);
    Result declare(LineCursor& cursor, Binding binding, std::string_view directive);
    Result data(LineCursor& cursor, const DataWidth& width, SourceLocation where);
    Result align(LineCursor& cursor, SourceLocation where);
    Result space(LineCursor& cursor, SourceLocation where);
    Result reloc(LineCursor& cursor, SourceLocation where);

    std::expected<Section*, AsmError> open_section(SourceLocation where, std::string_view what);
    std::expected<Section*, AsmError> progbits_section(SourceLocation where, std::string_view what);
    Result grow(Section& section, std::uint64_t bytes, SourceLocation where);
    Result refer(Reference reference);  // each becomes a relocation
    std::expected<Expression, AsmError> expression(LineCursor& cursor);

    Program program_;
    // Maps a section name to its index in program_.sections. It is used when a section is
    // reopened.
    std::map<std::string, std::size_t> section_index_;
    std::unordered_map<std::string, std::size_t> declared_;  // index into program_.declarations
    // Stays empty until the first section directive. Labels and output before then are errors.
    std::optional<std::size_t> current_;
    std::uint64_t contents_size_ = 0;                         // of all progbits sections
};

}  // namespace qor_platform_sdk
