// The tile assembler's front end: preprocessing, parsing and encoding of one
// source into sections with pending symbol references. Symbols and
// relocations are settled afterwards (object.hpp), once every label is known.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qor_platform_sdk {

struct SourceLocation {
    std::uint32_t line = 0;
    std::uint32_t column = 0;  // 1-based; 0 when the error concerns the whole line
};

struct AsmError {
    SourceLocation where;
    std::string message;
};

inline constexpr std::uint32_t shf_write = 0x1;
inline constexpr std::uint32_t shf_alloc = 0x2;
inline constexpr std::uint32_t shf_execinstr = 0x4;
inline constexpr std::uint32_t shf_tls = 0x400;

// The flags as the letters of a .section directive, in "awxT" order.
std::string section_flag_letters(std::uint32_t flags);

struct Section {
    std::string name;
    std::uint32_t flags = 0;
    bool nobits = false;
    std::uint32_t align = 1;
    std::vector<std::uint8_t> data;    // progbits contents
    std::uint32_t nobits_size = 0;     // nobits sections hold no bytes

    std::uint32_t size() const { return nobits ? nobits_size : static_cast<std::uint32_t>(data.size()); }
    bool executable() const { return (flags & shf_execinstr) != 0; }
};

// `name` empty: a plain number.
struct Expression {
    std::string name;
    std::int64_t constant = 0;
    SourceLocation where;
};

// A field that refers to a name, settled once every label is known. A
// `.reloc` names the label it sits at instead of an offset.
struct Reference {
    std::size_t section = 0;
    std::uint32_t offset = 0;
    std::string at_label;
    std::uint32_t type = 0;
    Expression target;
};

struct Label {
    std::size_t section = 0;
    std::uint32_t offset = 0;
    SourceLocation where;
};

enum class Binding { local, global, weak };

struct Declaration {
    std::string name;
    Binding binding = Binding::global;
    SourceLocation where;
};

struct Program {
    std::vector<Section> sections;
    std::map<std::string, Label> labels;
    std::vector<Declaration> declarations;  // in source order, one per name
    std::vector<Reference> references;      // in source order
};

// Assembles preprocessed source text; `defines` are the names set with -D.
std::expected<Program, AsmError> assemble(std::string_view source, const std::set<std::string>& defines);

}  // namespace qor_platform_sdk
