// Parsing one line at a time: labels, section switches and bindings. Names
// are not resolved here: every field that names a symbol is left zero and
// recorded as a Reference.
#include "assembler.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>

#include "preprocessor.hpp"
#include "qor/sdk/limits.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {

// Parses source one line at a time into a Program of sections, labels, symbol declarations and
// references. Assembler::line takes the labels that open a line, then sends a word starting with
// '.' to directive and any other word to instruction, and requires the rest of the line to be
// empty. Every label, data byte and reference goes into the section in current_, so a section
// directive must come before any of them. grow is the one place where section sizes change, and it
// keeps each section and the running total of progbits bytes under their limits. refer keeps the
// reference count under max_relocations. assemble drives the parser through preprocess and catches
// allocation failure.
Result Assembler::line(LineCursor& cursor) {
    // Labels are taken first so that a line holding only labels, such as "a: b:", is complete once
    // they are consumed.
    if (auto result = labels(cursor); !result) return result;
    if (cursor.at_end()) return {};
    const SourceLocation where = cursor.location_after_blanks();
    auto word = cursor.name();
    if (!word) return std::unexpected(cursor.expected("a label, directive or instruction"));
    // The first character decides the dispatch, so ".foo" always reaches directive and is reported
    // there as unknown, never as an instruction.
    Result result = (*word)[0] == '.' ? directive(cursor, *word, where) : instruction(cursor, *word, where);
    if (!result) return result;
    // Anything left after a complete directive or instruction is an error, so "nop nop" fails at
    // the second word.
    if (!cursor.at_end()) return std::unexpected(cursor.expected("end of line"));
    return {};
}

Result Assembler::labels(LineCursor& cursor) {
    while (true) {
        // The start position is kept so that a word not followed by ':' can be read again as the
        // directive or instruction name.
        const std::size_t start = cursor.position();
        const SourceLocation where = cursor.location_after_blanks();
        auto name = cursor.name();
        // The loop ends at the first word that is not a label, which allows several labels on one
        // line. Each of them gets the same offset.
        if (!name || !cursor.accept(':')) {
            cursor.rewind(start);
            return {};
        }
        // A label records a section index and offset, so it needs a section that is already open.
        if (!current_) {
            return std::unexpected(AsmError{where, fmt::format("label {} outside any section; expected a "
                                                               ".section, .text, .data or .bss directive first",
                                                               quoted_token(*name))});
        }
        if (is_register_name(*name)) {
            return std::unexpected(AsmError{where, fmt::format("expected a label name, found register {}", *name)});
        }
        const std::string key(*name);
        // Label names are unique across all sections. The error gives the line of the first
        // definition.
        if (auto previous = program_.labels.find(key); previous != program_.labels.end()) {
            return std::unexpected(AsmError{where, fmt::format("label {} already defined at line {}",
                                                               quoted_token(key), previous->second.where.line)});
        }
        // The label's offset is the section's current size, so it names the next byte to be
        // emitted, or the next nobits byte.
        program_.labels.emplace(key, Label{*current_, program_.sections[*current_].size(), where});
    }
}

Result Assembler::directive(LineCursor& cursor, std::string_view name, SourceLocation where) {
    // .section is matched first. The shorthands follow and always pass explicit flags, so
    // reopening with them checks their fixed flags against the existing section.
    if (name == ".section") return section_directive(cursor);
    for (const SectionDefault& known : section_defaults) {
        if (name == known.name) return switch_section(known.name, known.flags, known.nobits, true, where);
    }
    // The binding directives take a comma-separated list. .globl is accepted as a second spelling
    // of .global.
    if (name == ".global" || name == ".globl") return declare(cursor, Binding::global, name);
    if (name == ".weak") return declare(cursor, Binding::weak, name);
    if (name == ".local") return declare(cursor, Binding::local, name);
    if (name == ".align") return align(cursor, where);
    if (name == ".space") return space(cursor, where);
    if (name == ".reloc") return reloc(cursor, where);
    for (const DataWidth& width : data_widths) {
        if (name == width.directive) return data(cursor, width, where);
    }
    // A name that matches no table or branch ends here with the name quoted.
    return std::unexpected(AsmError{where, fmt::format("unknown directive {}", quoted_token(name))});
}

Result Assembler::section_directive(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    auto name = cursor.name();
    if (!name) return std::unexpected(cursor.expected("a section name"));
    // A section named like a shorthand takes the shorthand's type, and its
    // flags too unless flags are written; any other section gets none.
    std::uint32_t flags = 0;
    bool nobits = false;
    bool explicit_flags = false;
    // Names like ".text.hot" match by their "<shorthand>." prefix and take those defaults, while
    // ".textual" does not match.
    for (const SectionDefault& known : section_defaults) {
        if (*name == known.name || name->starts_with(std::string(known.name) + ".")) {
            flags = known.flags;
            nobits = known.nobits;
        }
    }
    // Written flags replace the inherited ones completely, so ".section .data, \"a\"" gives alloc
    // only and drops write.
    if (cursor.accept(',')) {
        explicit_flags = true;
        flags = 0;
        const SourceLocation flags_at = cursor.location_after_blanks();
        auto letters = cursor.quoted();
        if (!letters) return std::unexpected(cursor.expected("section flags in double quotes"));
        // An empty "" is accepted and gives no flags.
        for (char letter : *letters) {
            switch (letter) {
                case 'a': flags |= shf_alloc; break;
                case 'w': flags |= shf_write; break;
                case 'x': flags |= shf_execinstr; break;
                case 'T': flags |= shf_tls; break;
                default:
                    return std::unexpected(AsmError{flags_at, fmt::format("unknown section flag {}; expected "
                                                                          "letters from \"awxT\"",
                                                                          quoted_token({&letter, 1}))});
            }
        }
        // A type is accepted only after flags. Without one, the type inherited from a shorthand
        // name stays.
        if (cursor.accept(',')) {
            const std::size_t kind_at = cursor.position();
            auto kind = cursor.accept('@') ? cursor.name() : std::nullopt;
            if (!kind || (*kind != "progbits" && *kind != "nobits")) {
                // Rewinding puts the error location at the type, not past a partly read "@name".
                cursor.rewind(kind_at);
                return std::unexpected(cursor.expected("@progbits or @nobits"));
            }
            nobits = *kind == "nobits";
        }
    }
    // explicit_flags tells switch_section whether to compare against an existing section. A bare
    // ".section .data" reopens it without checking.
    return switch_section(*name, flags, nobits, explicit_flags, where);
}

Result Assembler::switch_section(std::string_view name, std::uint32_t flags, bool nobits, bool explicit_kind,
                                 SourceLocation where) {
    // Reopening by name goes back to the existing entry instead of creating a duplicate.
    // section_index_ maps each name to its position in program_.sections.
    if (auto known = section_index_.find(std::string(name)); known != section_index_.end()) {
        const std::size_t i = known->second;
        Section& existing = program_.sections[i];
        // Reopening is checked only when a kind was given. For example, ".section .data, \"a\""
        // followed by ".data" fails, because .data asks for "aw".
        if (explicit_kind && (existing.flags != flags || existing.nobits != nobits)) {
            return std::unexpected(AsmError{where, fmt::format("section {} was opened with flags \"{}\"{}; "
                                                               "expected the same flags and type again",
                                                               shown_name(name), section_flag_letters(existing.flags),
                                                               existing.nobits ? ", @nobits" : "")});
        }
        current_ = i;
        return {};
    }
    Section section;
    section.name = std::string(name);
    section.flags = flags;
    section.nobits = nobits;
    // A new section starts at alignment 4 if executable and 1 otherwise. A later .align can only
    // raise this value.
    section.align = section.executable() ? 4 : 1;
    program_.sections.push_back(std::move(section));
    current_ = program_.sections.size() - 1;
    section_index_.emplace(std::string(name), *current_);
    return {};
}

Result Assembler::declare(LineCursor& cursor, Binding binding, std::string_view directive) {
    // continue inside a do-while still evaluates accept(','), so a new declaration moves on to the
    // next name in the list.
    do {
        const SourceLocation where = cursor.location_after_blanks();
        auto name = cursor.name();
        if (!name) return std::unexpected(cursor.expected(fmt::format("a symbol name after {}", directive)));
        if (is_register_name(*name)) {
            return std::unexpected(AsmError{where, fmt::format("expected a symbol name, found register {}", *name)});
        }
        // try_emplace stores the index the new declaration will have, so declared_ and
        // program_.declarations stay in step.
        const auto [known, added] = declared_.try_emplace(std::string(*name), program_.declarations.size());
        if (added) {
            program_.declarations.push_back({known->first, binding, where});
            continue;
        }
        const Declaration& declaration = program_.declarations[known->second];
        // Repeating a name with the same binding is accepted and ignored. The first declaration
        // keeps its location.
        if (declaration.binding != binding) {
            return std::unexpected(AsmError{where, fmt::format("symbol {} already declared with another binding at "
                                                               "line {}", quoted_token(*name),
                                                               declaration.where.line)});
        }
    } while (cursor.accept(','));
    return {};
}

std::expected<Section*, AsmError> Assembler::open_section(SourceLocation where, std::string_view what) {
    if (!current_) {
        return std::unexpected(AsmError{where, fmt::format("{} outside any section; expected a .section, .text, "
                                                           ".data or .bss directive first", what)});
    }
    return &program_.sections[*current_];
}

// Used for output that needs actual bytes. .space and .align call open_section instead, so they
// also work in nobits sections.
std::expected<Section*, AsmError> Assembler::progbits_section(SourceLocation where, std::string_view what) {
    auto section = open_section(where, what);
    if (section && (*section)->nobits) {
        return std::unexpected(AsmError{where, fmt::format("{} in nobits section {}; only .space and .align may "
                                                           "appear there", what, shown_name((*section)->name))});
    }
    return section;
}

Result Assembler::grow(Section& section, std::uint64_t bytes, SourceLocation where) {
    // The per-section limit is checked for both kinds of section. Only progbits sections count
    // toward contents_size_.
    if (section.size() + bytes > max_section_size) {
        return std::unexpected(AsmError{where, fmt::format("section {} would grow to 0x{:x} bytes; the limit is "
                                                           "0x{:x}", shown_name(section.name), section.size() + bytes,
                                                           max_section_size)});
    }
    if (section.nobits) {
        // A nobits section only counts its size. No bytes are stored, so it uses no memory and
        // adds nothing to the object total.
        section.nobits_size += static_cast<std::uint32_t>(bytes);
        return {};
    }
    // every section's contents end up in the one object file
    if (contents_size_ + bytes > max_object_size) {
        return std::unexpected(AsmError{where, fmt::format("the object's sections would grow to 0x{:x} bytes; the "
                                                           "limit is 0x{:x}", contents_size_ + bytes,
                                                           max_object_size)});
    }
    contents_size_ += bytes;
    // New bytes start at zero. Callers either overwrite them or leave them as the zero field of a
    // reference.
    section.data.resize(section.data.size() + bytes, 0);
    return {};
}

Result Assembler::refer(Reference reference) {
    // The count includes the new reference, so the limit is the largest number allowed, not the
    // first number refused.
    const std::size_t count = program_.references.size() + 1;
    if (count > max_relocations) {
        return std::unexpected(AsmError{reference.target.where, fmt::format("the object would hold 0x{:x} "
                                                                            "relocations; the limit is 0x{:x}",
                                                                            count, max_relocations)});
    }
    program_.references.push_back(std::move(reference));
    return {};
}

std::expected<Expression, AsmError> Assembler::expression(LineCursor& cursor) {
    const SourceLocation where = cursor.location_after_blanks();
    // A bare number becomes an Expression with an empty name. Callers use the empty name to tell a
    // constant from a symbol reference.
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
    // Only one signed number may follow a name, as in "sym+4" or "sym-8". A second operator is
    // left for the caller's end-of-line check.
    const bool plus = cursor.accept('+');
    if (plus || cursor.accept('-')) {
        if (!cursor.at_number()) return std::unexpected(cursor.expected("a number after the sign"));
        auto value = cursor.number();
        if (!value) return std::unexpected(value.error());
        // The most negative int64 has no positive counterpart, so "sym-0x8000000000000000" is
        // rejected before negation. The message prints its magnitude, 2^63.
        if (!plus && *value == std::numeric_limits<std::int64_t>::min()) {
            return std::unexpected(AsmError{where, fmt::format("addend {} does not fit the 32-bit relocation addend",
                                                               std::uint64_t{1} << 63)});
        }
        result.constant = plus ? *value : -*value;
    }
    return result;
}

// Letters come out in the order a, w, x, T, the same letters the .section parser accepts, so the
// message shows flags in a form that can be written back.
std::string section_flag_letters(std::uint32_t flags) {
    std::string letters;
    if (flags & shf_alloc) letters += 'a';
    if (flags & shf_write) letters += 'w';
    if (flags & shf_execinstr) letters += 'x';
    if (flags & shf_tls) letters += 'T';
    return letters;
}

std::expected<Program, AsmError> assemble(std::string_view source, const std::set<std::string>& defines) {
    // line_number is declared outside the try so the out-of-memory error can name the last line
    // that reached the parser.
    std::uint32_t line_number = 0;
    try {
        Assembler assembler;
        auto assembled = preprocess(source, defines, [&](const SourceLine& line) {
            line_number = line.number;
            LineCursor cursor(line.text, line.number);
            // Each line's Result goes back to preprocess. An error from a line becomes the error
            // of the whole assembly.
            return assembler.line(cursor);
        });
        if (!assembled) return std::unexpected(assembled.error());
        // take moves the program out, which is why it comes only after every line has been parsed.
        return assembler.take();
    } catch (const std::bad_alloc&) {
        return std::unexpected(AsmError{{line_number, 0}, "out of memory while assembling"});
    }
}

}  // namespace qor_platform_sdk
