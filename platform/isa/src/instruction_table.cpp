// The instruction table. Opcode bits are the bits of `mask`; a field never
// overlaps the mask, so every operand value yields a word of its own entry.
#include "qor/isa/instruction.hpp"

#include <algorithm>

namespace qor_platform_isa {
namespace {

// A 4-bit register field at `shift`, so register numbers run from 0 to 15.
constexpr Field reg(std::string_view name, std::uint8_t shift) { return {name, shift, 4}; }
constexpr Field bits(std::string_view name, std::uint8_t shift, std::uint8_t width) {
    return {name, shift, width};
}
// A byte address held as a word count: with scale 4 the operand must be a multiple of 4. brz's
// target 0x4C010 is stored as 0x13004 in the low 19 bits.
constexpr Field word_address(std::string_view name, std::uint8_t width) {
    return {name, 0, width, 0, 0, 4};
}

// Builds a table entry at compile time, taking field_count from the list's length and copying the
// fields into the fixed array in operand order. Timed entries pass advance_field 0, which names
// their first operand as the one cycle_advance reads.
constexpr Instruction entry(Op op, std::string_view mnemonic, std::uint32_t value, std::uint32_t mask,
                            std::initializer_list<Field> fields, int advance_field = no_advance) {
    Instruction result{op, mnemonic, value, mask, {}, static_cast<std::uint8_t>(fields.size()), advance_field};
    std::copy(fields.begin(), fields.end(), result.fields.begin());
    return result;
}

// Listed in Op order so that instruction(op) can index the table.
const std::array<Instruction, 21> table{{
    entry(Op::setzi, "setzi", 0x19000000, 0xFF000000, {reg("d", 20), bits("imm", 0, 20)}),
    entry(Op::br, "br", 0x43000000, 0xFF0FFFFF, {reg("s", 20)}),
    entry(Op::put, "put", 0x43008000, 0xFF0FFF00, {bits("special", 0, 8), reg("s", 20)}),
    entry(Op::sync, "sync", 0x41800000, 0xFFFFFF00, {bits("selector", 0, 8)}),
    entry(Op::sans, "sans", 0x40C00000, 0xFFFFFF00, {bits("selector", 0, 8)}),
    entry(Op::delay, "delay", 0x40A00000, 0xFFF80000, {bits("n", 0, 19)}, 0),
    entry(Op::delay_pic, "pic", 0x60000000, 0xFC000000,
          {bits("a", 19, 7), bits("b", 18, 1), bits("c", 0, 18)}, 0),
    entry(Op::delay_xpic, "xpic", 0x64000000, 0xFC000000,
          {bits("a", 14, 12), bits("b", 13, 1), bits("c", 0, 13)}, 0),
    entry(Op::send_off, "send_off", 0x70000000, 0xF8000000,
          {Field{"count_minus_one", 21, 6, 14, 6}, bits("base_word", 3, 11), bits("direction", 0, 3)}, 0),
    entry(Op::send, "send", 0x78000000, 0xF8000000,
          {bits("count_minus_one", 21, 6), bits("base_word", 3, 18), bits("direction", 0, 3)}, 0),
    entry(Op::ld32, "ld32", 0x01000000, 0xFF000000,
          {reg("d", 16), reg("b", 20), reg("i", 12), word_address("offset", 12)}),
    entry(Op::st32, "st32", 0x02000000, 0xFF000000,
          {reg("b", 20), reg("i", 12), word_address("offset", 12), reg("s", 16)}),
    entry(Op::add, "add", 0x20000000, 0xFF000FFF, {reg("d", 20), reg("a", 16), reg("b", 12)}),
    entry(Op::addi, "addi", 0x21000000, 0xFF000000,
          {reg("d", 20), reg("a", 16), Field{"imm", 0, 16, 0, 0, 1, true}}),
    entry(Op::brz, "brz", 0x30000000, 0xFF080000, {reg("c", 20), word_address("target", 19)}),
    entry(Op::brnz, "brnz", 0x31000000, 0xFF080000, {reg("c", 20), word_address("target", 19)}),
    entry(Op::call, "call", 0x32000000, 0xFF080000, {reg("l", 20), word_address("target", 19)}),
    entry(Op::get, "get", 0x41000000, 0xFFF0FF00, {reg("d", 16), bits("special", 0, 8)}),
    entry(Op::nop, "nop", 0x3E000000, 0xFFFFFFFF, {}),
    entry(Op::stop_2, "stop", 0x3F000002, 0xFFFFFFFF, {}),
    entry(Op::stop_3, "stop", 0x3F000003, 0xFFFFFFFF, {}),
}};

}  // namespace

// Bits the field occupies: the low part, plus the high part when high_width is nonzero, since a
// zero width contributes nothing. For send_off's count_minus_one this is 0x07E00000 | 0x000FC000.
// The table tests use it to keep fields off the opcode and apart from each other.
std::uint32_t Field::mask() const {
    auto span = [](std::uint8_t shift, std::uint8_t width) {
        return width == 0 ? 0u : ((width >= 32 ? ~0u : (1u << width) - 1u) << shift);
    };
    return span(shift, width) | span(high_shift, high_width);
}

// The table in Op order, which decode scans from front to back.
std::span<const Instruction> instruction_table() { return table; }

// Finds the entry by the Op's numeric value, which holds only while the table lists its entries in
// Op order, as IsIndexedByOp checks.
const Instruction& instruction(Op op) { return table[static_cast<std::size_t>(op)]; }

}  // namespace qor_platform_isa
