// The tile instruction set as one table shared by the assembler and the
// device simulator.
//
// Every instruction is an entry (mnemonic, value, mask, operand fields, cycle
// advance): a word is the entry when (word & mask) == value. No two entries
// can match the same word, so decoding needs no priority order. Operands are
// given and returned in natural units: branch targets and memory offsets in
// bytes (the word holds them divided by 4), `addi` immediates signed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_platform_isa {

enum class Op : std::uint8_t {
    setzi, br, put, sync, sans, delay, delay_pic, delay_xpic, send_off, send,
    ld32, st32, add, addi, brz, brnz, call, get, nop, stop_2, stop_3,
};

// One operand field. A split field keeps its low `width` bits at `shift` and
// the next `high_width` bits at `high_shift` (the send_off word count).
struct Field {
    std::string_view name;
    std::uint8_t shift = 0;
    std::uint8_t width = 0;
    std::uint8_t high_shift = 0;
    std::uint8_t high_width = 0;
    std::uint8_t scale = 1;   // operand = stored value * scale
    bool is_signed = false;   // stored value is two's complement in `width` bits

    std::uint32_t mask() const;  // the word bits this field occupies
};

inline constexpr std::size_t max_fields = 4;
inline constexpr int no_advance = -1;

struct Instruction {
    Op op;
    std::string_view mnemonic;
    std::uint32_t value;
    std::uint32_t mask;
    std::array<Field, max_fields> fields;
    std::uint8_t field_count;
    // Index of the field whose value + 1 is the word's cycle advance on an
    // exchange timeline, or no_advance for words that take no time there.
    int advance_field;

    std::span<const Field> operands() const { return {fields.data(), field_count}; }
};

struct Decoded {
    const Instruction* instruction;
    std::array<std::int64_t, max_fields> operands;  // natural units, field order
};

struct EncodeError {
    std::string message;
};

// The whole table, one entry per word class.
std::span<const Instruction> instruction_table();
const Instruction& instruction(Op op);

// The entry matching the word with its operands, or nothing for an illegal
// word (0x00000000 included).
std::optional<Decoded> decode(std::uint32_t word);

// Encodes operands given in field order; refuses a wrong operand count, an
// operand out of its field's range or not a multiple of its scale.
std::expected<std::uint32_t, EncodeError> encode(Op op, std::span<const std::int64_t> operands);
std::expected<std::uint32_t, EncodeError> encode(Op op, std::initializer_list<std::int64_t> operands);

// Cycles the word occupies on an exchange timeline: delay n lasts n + 1,
// a send of k words k cycles, every other word (illegal ones too) 0.
std::uint32_t cycle_advance(std::uint32_t word);

}  // namespace qor_platform_isa
