// Instructions: operands parsed by the shapes of their form, encoded through
// the instruction table; a named operand leaves its field zero and becomes a
// reference.
#include <fmt/format.h>

#include "assembler.hpp"
#include "instruction_forms.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {

using qor_platform_isa::Op;

// The three parts of `[rB + rI + OFFSET]`, pushed to the operand list as three separate operands
// in that order.
struct MemoryOperand {
    std::int64_t base, index, offset;
};

// Parses one instruction's operands by its form's shapes, encodes them, and appends the 4-byte
// word at the current end of a progbits section. A named target or immediate is encoded with a
// zero field and recorded as a reference at the word's offset.
Result Assembler::instruction(LineCursor& cursor, std::string_view mnemonic, SourceLocation where) {
    const InstructionForm* form = find_form(mnemonic);
    if (!form) return std::unexpected(AsmError{where, fmt::format("unknown instruction {}", quoted_token(mnemonic))});
    auto section = progbits_section(where, "instruction");
    if (!section) return std::unexpected(section.error());
    // The word goes at the section's current end, so this size is both the offset checked for
    // alignment and the offset of any reference.
    const std::uint32_t offset = (*section)->size();
    if (offset % 4 != 0) {
        return std::unexpected(AsmError{where, fmt::format("instruction at offset 0x{:x} of {}; expected a "
                                                           "4-aligned offset", offset, shown_name((*section)->name))});
    }

    // Leading fixed operands go first so that the written ones follow them in the order encode
    // expects.
    std::vector<std::int64_t> operands(form->leading.begin(), form->leading.end());
    std::optional<Expression> symbolic;
    // Where the last number was written, so a range error from encode points at that number
    // instead of at the mnemonic.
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
                // An expression with no name is a constant and is encoded directly; a named one
                // leaves zero in its field and becomes the one symbolic operand, as each form in
                // the table has at most one 'i' or 't' shape.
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
                // An omitted index is r15 and an omitted offset 0, so `[r2]` gives base 2, index
                // 15, offset 0.
                MemoryOperand memory{*base, 15, 0};
                bool have_index = false;
                bool have_offset = false;
                while (cursor.accept('+')) {
                    // Only the first '+' term may be an index register; after an index or an
                    // offset, only one offset may follow, so `[r1 + 8 + r2]` and `[r1 + 4 + 8]`
                    // are refused.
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
    // The written state 2 or 3 selects between two ops and has no field of its own, so the operand
    // list is emptied before encoding.
    if (mnemonic == "stop") {
        if (operands[0] != 2 && operands[0] != 3) {
            return std::unexpected(AsmError{*number_at, fmt::format("stop {}: expected state 2 or 3", operands[0])});
        }
        op = operands[0] == 2 ? Op::stop_2 : Op::stop_3;
        operands.clear();
    }
    auto word = qor_platform_isa::encode(op, operands);
    if (!word) {
        // name the mnemonic as written, not the instruction an alias stands for
        std::string message = word.error().message;
        // Replaces as many leading characters as the encoded instruction's mnemonic has, so an
        // error for `mov` begins with `mov` rather than `addi`.
        message.replace(0, qor_platform_isa::instruction(op).mnemonic.size(), mnemonic);
        return std::unexpected(AsmError{number_at.value_or(where), std::move(message)});
    }
    if (symbolic) {
        // A form with a branch-target shape is relocated with the branch type, any other with the
        // setzi type.
        const std::uint32_t type = form->shapes.find('t') != std::string_view::npos ? reloc_branch : reloc_setzi;
        if (auto referred = refer({*current_, offset, "", type, *symbolic}); !referred) return referred;
    }
    if (auto grown = grow(**section, 4, where); !grown) return grown;
    // Stores the word little-endian: byte i holds bits 8i to 8i+7.
    for (unsigned i = 0; i < 4; ++i) (*section)->data[offset + i] = static_cast<std::uint8_t>(*word >> (8 * i));
    return {};
}

}  // namespace qor_platform_sdk
