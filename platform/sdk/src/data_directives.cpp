// Data directives: .byte, .half, .word, .dword, .align, .space and .reloc.
#include <fmt/format.h>

#include <bit>

#include "assembler.hpp"

namespace qor_platform_sdk {

// Handles the directives that add bytes or relocations. data writes a comma-separated list of
// constants or symbol expressions at a fixed width, using grow to reserve space and refer to
// record a symbol's fixup. align pads the current section and raises its alignment, and space
// reserves zero bytes. Both work in nobits sections too. reloc records a relocation of an explicit
// type against a named label.
Result Assembler::data(LineCursor& cursor, const DataWidth& width, SourceLocation where) {
    auto section = progbits_section(where, width.directive);
    if (!section) return std::unexpected(section.error());
    do {
        auto value = expression(cursor);
        if (!value) return std::unexpected(value.error());
        // The offset is read before grow, so it points at the bytes this value is about to fill.
        const auto offset = (*section)->size();
        if (auto grown = grow(**section, width.bytes, value->where); !grown) return grown;
        if (!value->name.empty()) {
            // A named value leaves its bytes zero and records a reference at that offset with this
            // width's relocation type. continue still goes through the comma test.
            if (auto referred = refer({*current_, offset, "", width.reloc_type, *value}); !referred) return referred;
            continue;
        }
        if (width.bytes < 8) {
            // Signed and unsigned values are both accepted. For .byte this gives [-128, 255], and
            // for .half [-32768, 0xffff].
            const std::int64_t low = -(std::int64_t{1} << (width.bytes * 8 - 1));
            const std::int64_t high = (std::int64_t{1} << (width.bytes * 8)) - 1;
            if (value->constant < low || value->constant > high) {
                return std::unexpected(AsmError{value->where, fmt::format("{} value {} is not in [{}, {:#x}]",
                                                                          width.directive, value->constant, low,
                                                                          high)});
            }
        }
        // Two's complement, low byte first. For example, .half -2 writes FE FF.
        const auto bits = static_cast<std::uint64_t>(value->constant);
        for (unsigned i = 0; i < width.bytes; ++i) {
            (*section)->data[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
    } while (cursor.accept(','));
    return {};
}

Result Assembler::align(LineCursor& cursor, SourceLocation where) {
    auto section = open_section(where, ".align");
    if (!section) return std::unexpected(section.error());
    const SourceLocation value_at = cursor.location_after_blanks();
    auto value = cursor.number();
    if (!value) return std::unexpected(value.error());
    // The power-of-two test alone would accept huge values, so 0x10000 is the upper bound.
    if (*value < 1 || *value > 0x10000 || !std::has_single_bit(static_cast<std::uint64_t>(*value))) {
        return std::unexpected(AsmError{value_at, fmt::format(".align {} is not a power of two from 1 to 0x10000",
                                                              *value)});
    }
    const auto alignment = static_cast<std::uint32_t>(*value);
    (*section)->align = std::max((*section)->align, alignment);
    // The padding reaches the next multiple. A size of 5 with .align 4 adds 3 bytes, and a size of
    // 8 adds none.
    const std::uint32_t padding = (alignment - (*section)->size() % alignment) % alignment;
    return grow(**section, padding, value_at);
}

Result Assembler::space(LineCursor& cursor, SourceLocation where) {
    auto section = open_section(where, ".space");
    if (!section) return std::unexpected(section.error());
    const SourceLocation value_at = cursor.location_after_blanks();
    auto value = cursor.number();
    if (!value) return std::unexpected(value.error());
    if (*value < 0) return std::unexpected(AsmError{value_at, fmt::format(".space size {} is negative", *value)});
    // .space 0 is accepted and adds nothing.
    return grow(**section, static_cast<std::uint64_t>(*value), value_at);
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
    // The type must fit in the 8-bit type field of r_info.
    if (*type < 0 || *type > 255) {
        return std::unexpected(AsmError{type_at, fmt::format("relocation type {} is not in [0, 255]", *type)});
    }
    if (!cursor.accept(',')) return std::unexpected(cursor.expected("','"));
    auto target = expression(cursor);
    if (!target) return std::unexpected(target.error());
    if (target->name.empty()) {
        return std::unexpected(AsmError{target->where, "expected a symbol name: a relocation needs a symbol"});
    }
    // The place is named by the label string instead of the current offset, so the offset field is
    // left 0.
    return refer({*current_, 0, std::string(*label), static_cast<std::uint32_t>(*type), *target});
}

}  // namespace qor_platform_sdk
