// Parsing and encoding, one line at a time. Names are not resolved here:
// every field that names a symbol is left zero and recorded as a Reference.
#include <fmt/format.h>

#include <bit>
#include <map>
#include <optional>

#include "instruction_forms.hpp"
#include "line_cursor.hpp"
#include "preprocessor.hpp"
#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {
namespace {

using qor_platform_isa::Op;

// Far beyond any tile memory; keeps a typo in .space from exhausting the host.
constexpr std::uint32_t max_section_size = 0x1000000;

constexpr std::uint32_t reloc_byte = 1;
constexpr std::uint32_t reloc_half = 2;
constexpr std::uint32_t reloc_setzi = 3;
constexpr std::uint32_t reloc_word = 4;
constexpr std::uint32_t reloc_dword = 5;
constexpr std::uint32_t reloc_branch = 8;

using Result = std::expected<void, AsmError>;

// The shorthand directives .text, .data and .bss.
struct SectionDefault {
    std::string_view name;
    std::uint32_t flags;
    bool nobits;
};
constexpr SectionDefault section_defaults[] = {
    {".text", shf_alloc | shf_execinstr, false},
    {".data", shf_alloc | shf_write, false},
    {".bss", shf_alloc | shf_write, true},
};

struct DataWidth {
    std::string_view directive;
    unsigned bytes;
    std::uint32_t reloc_type;
};
constexpr DataWidth data_widths[] = {
    {".byte", 1, reloc_byte}, {".half", 2, reloc_half}, {".word", 4, reloc_word}, {".dword", 8, reloc_dword}};

class Assembler {
public:
    Result line(LineCursor& cursor);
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
    Result align(LineCursor& cursor);
    Result space(LineCursor& cursor);
    Result reloc(LineCursor& cursor, SourceLocation where);

    std::expected<Section*, AsmError> progbits_section(SourceLocation where, std::string_view what);
    Result grow(Section& section, std::uint64_t bytes, SourceLocation where);
    std::expected<Expression, AsmError> expression(LineCursor& cursor);

    Program program_;
    std::map<std::string, std::size_t> section_index_;
    std::optional<std::size_t> current_;
};

Result Assembler::line(LineCursor& cursor) {
    if (auto result = labels(cursor); !result) return result;
    if (cursor.at_end()) return {};
    const SourceLocation where = cursor.location_after_blanks();
    auto word = cursor.name();
    if (!word) return std::unexpected(cursor.expected("a label, directive or instruction"));
    Result result = (*word)[0] == '.' ? directive(cursor, *word, where) : instruction(cursor, *word, where);
    if (!result) return result;
    if (!cursor.at_end()) return std::unexpected(cursor.expected("end of line"));
    return {};
}

Result Assembler::labels(LineCursor& cursor) {
    while (true) {
        const std::size_t start = cursor.position();
        const SourceLocation where = cursor.location_after_blanks();
        auto name = cursor.name();
        if (!name || !cursor.accept(':')) {
            cursor.rewind(start);
            return {};
        }
        if (!current_) {
            return std::unexpected(AsmError{where, fmt::format("label '{}' outside any section; expected a "
                                                               ".section, .text, .data or .bss directive first",
                                                               *name)});
        }
        if (is_register_name(*name)) {
            return std::unexpected(AsmError{where, fmt::format("expected a label name, found register {}", *name)});
        }
        const std::string key(*name);
        if (auto previous = program_.labels.find(key); previous != program_.labels.end()) {
            return std::unexpected(AsmError{where, fmt::format("label '{}' already defined at line {}", key,
                                                               previous->second.where.line)});
        }
        program_.labels.emplace(key, Label{*current_, program_.sections[*current_].size(), where});
    }
}

Result Assembler::directive(LineCursor& cursor, std::string_view name, SourceLocation where) {
    if (name == ".section") return section_directive(cursor);
    for (const SectionDefault& known : section_defaults) {
        if (name == known.name) return switch_section(known.name, known.flags, known.nobits, true, where);
    }
    if (name == ".global" || name == ".globl") return declare(cursor, Binding::global, name);
    if (name == ".weak") return declare(cursor, Binding::weak, name);
    if (name == ".local") return declare(cursor, Binding::local, name);
    if (name == ".align") return align(cursor);
    if (name == ".space") return space(cursor);
    if (name == ".reloc") return reloc(cursor, where);
    for (const DataWidth& width : data_widths) {
        if (name == width.directive) return data(cursor, width, where);
    }
    return std::unexpected(AsmError{where, fmt::format("unknown directive '{}'", name)});
}

Result Assembler::section_directive(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    auto name = cursor.name();
    if (!name) return std::unexpected(cursor.expected("a section name"));
    // Without flags a new section named like a shorthand gets the shorthand's
    // flags and type; any other new section gets none.
    std::uint32_t flags = 0;
    bool nobits = false;
    bool explicit_flags = false;
    for (const SectionDefault& known : section_defaults) {
        if (*name == known.name || name->starts_with(std::string(known.name) + ".")) {
            flags = known.flags;
            nobits = known.nobits;
        }
    }
    if (cursor.accept(',')) {
        explicit_flags = true;
        const SourceLocation flags_at = cursor.location_after_blanks();
        auto letters = cursor.quoted();
        if (!letters) return std::unexpected(cursor.expected("section flags in double quotes"));
        for (char letter : *letters) {
            switch (letter) {
                case 'a': flags |= shf_alloc; break;
                case 'w': flags |= shf_write; break;
                case 'x': flags |= shf_execinstr; break;
                case 'T': flags |= shf_tls; break;
                default:
                    return std::unexpected(AsmError{flags_at, fmt::format("unknown section flag '{}'; expected "
                                                                          "letters from \"awxT\"", letter)});
            }
        }
        if (cursor.accept(',')) {
            const std::size_t kind_at = cursor.position();
            auto kind = cursor.accept('@') ? cursor.name() : std::nullopt;
            if (!kind || (*kind != "progbits" && *kind != "nobits")) {
                cursor.rewind(kind_at);
                return std::unexpected(cursor.expected("@progbits or @nobits"));
            }
            nobits = *kind == "nobits";
        }
    }
    return switch_section(*name, flags, nobits, explicit_flags, where);
}

Result Assembler::switch_section(std::string_view name, std::uint32_t flags, bool nobits, bool explicit_kind,
                                 SourceLocation where) {
    if (auto known = section_index_.find(std::string(name)); known != section_index_.end()) {
        const std::size_t i = known->second;
        Section& existing = program_.sections[i];
        if (explicit_kind && (existing.flags != flags || existing.nobits != nobits)) {
            return std::unexpected(AsmError{where, fmt::format("section {} was opened with flags \"{}\"{}; "
                                                               "expected the same flags and type again",
                                                               name, section_flag_letters(existing.flags),
                                                               existing.nobits ? ", @nobits" : "")});
        }
        current_ = i;
        return {};
    }
    Section section;
    section.name = std::string(name);
    section.flags = flags;
    section.nobits = nobits;
    section.align = section.executable() ? 4 : 1;
    program_.sections.push_back(std::move(section));
    current_ = program_.sections.size() - 1;
    section_index_.emplace(std::string(name), *current_);
    return {};
}

Result Assembler::declare(LineCursor& cursor, Binding binding, std::string_view directive) {
    do {
        const SourceLocation where = cursor.location_after_blanks();
        auto name = cursor.name();
        if (!name) return std::unexpected(cursor.expected(fmt::format("a symbol name after {}", directive)));
        if (is_register_name(*name)) {
            return std::unexpected(AsmError{where, fmt::format("expected a symbol name, found register {}", *name)});
        }
        bool known = false;
        for (const Declaration& declaration : program_.declarations) {
            if (declaration.name != *name) continue;
            known = true;
            if (declaration.binding != binding) {
                return std::unexpected(AsmError{where, fmt::format("symbol '{}' already declared with another "
                                                                   "binding at line {}", *name,
                                                                   declaration.where.line)});
            }
        }
        if (!known) program_.declarations.push_back({std::string(*name), binding, where});
    } while (cursor.accept(','));
    return {};
}

std::expected<Section*, AsmError> Assembler::progbits_section(SourceLocation where, std::string_view what) {
    if (!current_) {
        return std::unexpected(AsmError{where, fmt::format("{} outside any section; expected a .section, .text, "
                                                           ".data or .bss directive first", what)});
    }
    Section& section = program_.sections[*current_];
    if (section.nobits) {
        return std::unexpected(AsmError{where, fmt::format("{} in nobits section {}; only .space and .align may "
                                                           "appear there", what, section.name)});
    }
    return &section;
}

Result Assembler::grow(Section& section, std::uint64_t bytes, SourceLocation where) {
    if (section.size() + bytes > max_section_size) {
        return std::unexpected(AsmError{where, fmt::format("section {} would grow to 0x{:x} bytes; the limit is "
                                                           "0x{:x}", section.name, section.size() + bytes,
                                                           max_section_size)});
    }
    if (section.nobits) {
        section.nobits_size += static_cast<std::uint32_t>(bytes);
    } else {
        section.data.resize(section.data.size() + bytes, 0);
    }
    return {};
}

std::expected<Expression, AsmError> Assembler::expression(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    if (cursor.at_number()) {
        auto value = cursor.number();
        if (!value) return std::unexpected(value.error());
        return Expression{"", *value, where};
    }
    auto name = cursor.name();
    if (!name) return std::unexpected(cursor.expected("a number or a symbol name"));
    if (is_register_name(*name)) {
        return std::unexpected(AsmError{where, fmt::format("expected a number or a symbol name, found register {}",
                                                           *name)});
    }
    Expression result{std::string(*name), 0, where};
    const bool plus = cursor.accept('+');
    if (plus || cursor.accept('-')) {
        if (!cursor.at_number() || cursor.rest().starts_with('-')) {
            return std::unexpected(cursor.expected("a number after the sign"));
        }
        auto value = cursor.number();
        if (!value) return std::unexpected(value.error());
        result.constant = plus ? *value : -*value;
    }
    return result;
}

Result Assembler::data(LineCursor& cursor, const DataWidth& width, SourceLocation where) {
    auto section = progbits_section(where, width.directive);
    if (!section) return std::unexpected(section.error());
    do {
        auto value = expression(cursor);
        if (!value) return std::unexpected(value.error());
        const auto offset = (*section)->size();
        if (auto grown = grow(**section, width.bytes, value->where); !grown) return grown;
        if (!value->name.empty()) {
            program_.references.push_back({*current_, offset, "", width.reloc_type, *value});
            continue;
        }
        if (width.bytes < 8) {
            const std::int64_t low = -(std::int64_t{1} << (width.bytes * 8 - 1));
            const std::int64_t high = (std::int64_t{1} << (width.bytes * 8)) - 1;
            if (value->constant < low || value->constant > high) {
                return std::unexpected(AsmError{value->where, fmt::format("{} value {} is not in [{}, {:#x}]",
                                                                          width.directive, value->constant, low,
                                                                          high)});
            }
        }
        const auto bits = static_cast<std::uint64_t>(value->constant);
        for (unsigned i = 0; i < width.bytes; ++i) {
            (*section)->data[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
    } while (cursor.accept(','));
    return {};
}

Result Assembler::align(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    if (!current_) return std::unexpected(AsmError{where, ".align outside any section"});
    auto value = cursor.number();
    if (!value) return std::unexpected(value.error());
    if (*value < 1 || *value > 0x10000 || !std::has_single_bit(static_cast<std::uint64_t>(*value))) {
        return std::unexpected(AsmError{where, fmt::format(".align {} is not a power of two from 1 to 0x10000",
                                                           *value)});
    }
    Section& section = program_.sections[*current_];
    const auto alignment = static_cast<std::uint32_t>(*value);
    section.align = std::max(section.align, alignment);
    const std::uint32_t padding = (alignment - section.size() % alignment) % alignment;
    return grow(section, padding, where);
}

Result Assembler::space(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    if (!current_) return std::unexpected(AsmError{where, ".space outside any section"});
    auto value = cursor.number();
    if (!value) return std::unexpected(value.error());
    if (*value < 0) return std::unexpected(AsmError{where, fmt::format(".space size {} is negative", *value)});
    return grow(program_.sections[*current_], static_cast<std::uint64_t>(*value), where);
}

Result Assembler::reloc(LineCursor& cursor, SourceLocation where) {
    auto section = progbits_section(where, ".reloc");
    if (!section) return std::unexpected(section.error());
    auto label = cursor.name();
    if (!label) return std::unexpected(cursor.expected("a label name"));
    if (!cursor.accept(',')) return std::unexpected(cursor.expected("','"));
    const SourceLocation type_at = cursor.location_after_blanks();
    auto type = cursor.number();
    if (!type) return std::unexpected(type.error());
    if (*type < 0 || *type > 255) {
        return std::unexpected(AsmError{type_at, fmt::format("relocation type {} is not in [0, 255]", *type)});
    }
    if (!cursor.accept(',')) return std::unexpected(cursor.expected("','"));
    auto target = expression(cursor);
    if (!target) return std::unexpected(target.error());
    if (target->name.empty()) {
        return std::unexpected(AsmError{target->where, "expected a symbol name: a relocation needs a symbol"});
    }
    program_.references.push_back({*current_, 0, std::string(*label), static_cast<std::uint32_t>(*type), *target});
    return {};
}

struct MemoryOperand {
    std::int64_t base, index, offset;
};

Result Assembler::instruction(LineCursor& cursor, std::string_view mnemonic, SourceLocation where) {
    const InstructionForm* form = find_form(mnemonic);
    if (!form) return std::unexpected(AsmError{where, fmt::format("unknown instruction '{}'", mnemonic)});
    auto section = progbits_section(where, "instruction");
    if (!section) return std::unexpected(section.error());
    const std::uint32_t offset = (*section)->size();
    if (offset % 4 != 0) {
        return std::unexpected(AsmError{where, fmt::format("instruction at offset 0x{:x} of {}; expected a "
                                                           "4-aligned offset", offset, (*section)->name)});
    }

    std::vector<std::int64_t> operands(form->leading.begin(), form->leading.end());
    std::optional<Expression> symbolic;
    std::optional<SourceLocation> number_at;
    const auto syntax_error = [&](std::string_view what) {
        return std::unexpected(cursor.expected(fmt::format("{} (in `{}`)", what, form->syntax)));
    };
    for (std::size_t i = 0; i < form->shapes.size(); ++i) {
        if (i > 0 && !cursor.accept(',')) return syntax_error("','");
        const SourceLocation at = cursor.location_after_blanks();
        switch (form->shapes[i]) {
            case 'r': {
                auto reg = cursor.register_number();
                if (!reg) return syntax_error("a register r0 to r15");
                operands.push_back(*reg);
                break;
            }
            case 'n': {
                if (!cursor.at_number()) return syntax_error("a number");
                auto value = cursor.number();
                if (!value) return std::unexpected(value.error());
                operands.push_back(*value);
                number_at = at;
                break;
            }
            case 'i':
            case 't': {
                auto value = expression(cursor);
                if (!value) return std::unexpected(value.error());
                if (value->name.empty()) {
                    operands.push_back(value->constant);
                    number_at = at;
                } else {
                    operands.push_back(0);
                    symbolic = *value;
                }
                break;
            }
            case 'm': {
                if (!cursor.accept('[')) return syntax_error("'['");
                auto base = cursor.register_number();
                if (!base) return syntax_error("a base register r0 to r15");
                MemoryOperand memory{*base, 15, 0};
                bool have_index = false;
                bool have_offset = false;
                while (cursor.accept('+')) {
                    if (!have_index && !have_offset) {
                        if (auto index = cursor.register_number()) {
                            memory.index = *index;
                            have_index = true;
                            continue;
                        }
                    }
                    if (have_offset || !cursor.at_number()) return syntax_error("an index register or an offset");
                    number_at = cursor.location_after_blanks();
                    auto value = cursor.number();
                    if (!value) return std::unexpected(value.error());
                    memory.offset = *value;
                    have_offset = true;
                }
                if (!cursor.accept(']')) return syntax_error("']'");
                operands.push_back(memory.base);
                operands.push_back(memory.index);
                operands.push_back(memory.offset);
                break;
            }
        }
    }
    operands.insert(operands.end(), form->trailing.begin(), form->trailing.end());

    Op op = form->op;
    if (mnemonic == "stop") {
        if (operands[0] != 2 && operands[0] != 3) {
            return std::unexpected(AsmError{*number_at, fmt::format("stop {}: expected state 2 or 3", operands[0])});
        }
        op = operands[0] == 2 ? Op::stop_2 : Op::stop_3;
        operands.clear();
    }
    auto word = qor_platform_isa::encode(op, operands);
    if (!word) return std::unexpected(AsmError{number_at.value_or(where), word.error().message});
    if (symbolic) {
        const std::uint32_t type = form->shapes.find('t') != std::string_view::npos ? reloc_branch : reloc_setzi;
        program_.references.push_back({*current_, offset, "", type, *symbolic});
    }
    if (auto grown = grow(**section, 4, where); !grown) return grown;
    for (unsigned i = 0; i < 4; ++i) (*section)->data[offset + i] = static_cast<std::uint8_t>(*word >> (8 * i));
    return {};
}

}  // namespace

std::string section_flag_letters(std::uint32_t flags) {
    std::string letters;
    if (flags & shf_alloc) letters += 'a';
    if (flags & shf_write) letters += 'w';
    if (flags & shf_execinstr) letters += 'x';
    if (flags & shf_tls) letters += 'T';
    return letters;
}

std::expected<Program, AsmError> assemble(std::string_view source, const std::set<std::string>& defines) {
    auto lines = preprocess(source, defines);
    if (!lines) return std::unexpected(lines.error());
    Assembler assembler;
    for (const SourceLine& line : *lines) {
        LineCursor cursor(line.text, line.number);
        if (auto result = assembler.line(cursor); !result) return std::unexpected(result.error());
    }
    return assembler.take();
}

}  // namespace qor_platform_sdk
