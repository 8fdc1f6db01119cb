// Encoding and decoding through the instruction table.
#include <fmt/format.h>

#include "qor/isa/instruction.hpp"

namespace qor_platform_isa {
namespace {

// Mask of the lowest `width` bits, 4 giving 0xF; a width of 32 or more gives all ones, because
// shifting 1u by 32 is undefined.
std::uint32_t low_bits(std::uint8_t width) { return width >= 32 ? ~0u : (1u << width) - 1u; }

// Reads the stored bits: the low part at `shift`, and for a split field the high part at
// `high_shift`, placed above the low `width` bits. send_off's count_minus_one in 0x77EFC003 reads
// 0x3F from each part, so it is stored as 0xFFF.
std::uint32_t extract(const Field& field, std::uint32_t word) {
    std::uint32_t stored = (word >> field.shift) & low_bits(field.width);
    if (field.high_width != 0) {
        stored |= ((word >> field.high_shift) & low_bits(field.high_width)) << field.width;
    }
    return stored;
}

// Sign-extends a signed field whose top bit of `width` is set, then scales it. addi's imm 0xFFFF
// gives 65535 - 65536 = -1, and ld32's offset 0xFFF gives 0xFFF * 4 = 16380.
std::int64_t operand_of(const Field& field, std::uint32_t stored) {
    std::int64_t value = stored;
    if (field.is_signed && (stored >> (field.width - 1)) != 0) {
        value -= std::int64_t{1} << field.width;
    }
    return value * field.scale;
}

std::expected<std::uint32_t, EncodeError> place(const Instruction& entry, const Field& field,
                                                std::int64_t operand) {
    const unsigned total_width = field.width + field.high_width;
    if (field.is_signed) {
        const std::int64_t low = -(std::int64_t{1} << (total_width - 1));
        const std::int64_t high = (std::int64_t{1} << (total_width - 1)) - 1;
        if (operand < low || operand > high) {
            return std::unexpected(EncodeError{fmt::format("{}: {} {} is not in [{}, {}]", entry.mnemonic,
                                                           field.name, operand, low, high)});
        }
        return (static_cast<std::uint32_t>(operand) & low_bits(field.width)) << field.shift;
    }
    // The bound is counted in operand units: brz's 19-bit target with scale 4 reaches 0x7FFFF * 4
    // = 0x1FFFFC. The range is checked before the alignment.
    const std::int64_t high = ((std::int64_t{1} << total_width) - 1) * field.scale;
    if (operand < 0 || operand > high) {
        return std::unexpected(EncodeError{fmt::format("{}: {} {}{:#x} is not in [0, {:#x}]", entry.mnemonic,
                                                       field.name, operand < 0 ? "-" : "",
                                                       operand < 0 ? -operand : operand, high)});
    }
    if (operand % field.scale != 0) {
        return std::unexpected(EncodeError{fmt::format("{}: {} {:#x} is not a multiple of {}", entry.mnemonic,
                                                       field.name, operand, field.scale)});
    }
    const auto stored = static_cast<std::uint32_t>(operand / field.scale);
    std::uint32_t bits = (stored & low_bits(field.width)) << field.shift;
    // The range check keeps `stored` within width + high_width bits, so the high part needs no
    // mask.
    if (field.high_width != 0) {
        bits |= (stored >> field.width) << field.high_shift;
    }
    return bits;
}

}  // namespace

// The first entry whose fixed bits match wins; the table tests keep it to at most one match.
// Operands past field_count stay zero.
std::optional<Decoded> decode(std::uint32_t word) {
    for (const Instruction& entry : instruction_table()) {
        if ((word & entry.mask) != entry.value) {
            continue;
        }
        Decoded decoded{&entry, {}};
        for (std::size_t i = 0; i < entry.field_count; ++i) {
            decoded.operands[i] = operand_of(entry.fields[i], extract(entry.fields[i], word));
        }
        return decoded;
    }
    return std::nullopt;
}

std::expected<std::uint32_t, EncodeError> encode(Op op, std::span<const std::int64_t> operands) {
    const Instruction& entry = instruction(op);
    if (operands.size() != entry.field_count) {
        return std::unexpected(EncodeError{fmt::format("{}: {} operands given, expected {}", entry.mnemonic,
                                                       operands.size(), entry.field_count)});
    }
    // Fields never overlap the opcode bits or each other, so OR-ing them in cannot clash. The
    // first refused operand ends the encoding.
    std::uint32_t word = entry.value;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        auto bits = place(entry, entry.fields[i], operands[i]);
        if (!bits) {
            return std::unexpected(bits.error());
        }
        word |= *bits;
    }
    return word;
}

std::expected<std::uint32_t, EncodeError> encode(Op op, std::initializer_list<std::int64_t> operands) {
    return encode(op, std::span<const std::int64_t>(operands.begin(), operands.size()));
}

// Returns the advance operand plus one, so delay with n = 139 gives 140. Undecodable words and
// entries with no_advance give 0.
std::uint32_t cycle_advance(std::uint32_t word) {
    const auto decoded = decode(word);
    if (!decoded || decoded->instruction->advance_field == no_advance) {
        return 0;
    }
    return static_cast<std::uint32_t>(decoded->operands[decoded->instruction->advance_field]) + 1;
}

}  // namespace qor_platform_isa
