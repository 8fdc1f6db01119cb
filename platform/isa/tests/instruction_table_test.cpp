/*
 * Checks the table rules that decode and encode rely on: no word matches two entries, opcode bits
 * and fields do not overlap, and instruction(op) finds each entry.
 */
#include <gtest/gtest.h>

#include "qor/isa/instruction.hpp"

namespace qor_platform_isa {
namespace {

TEST(InstructionTable, NoTwoEntriesMatchOneWord) {
    const auto table = instruction_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t j = i + 1; j < table.size(); ++j) {
            const Instruction& a = table[i];
            const Instruction& b = table[j];
            // Two entries can share a word only if they agree on every bit both masks fix. A set
            // bit in the masked XOR, such as bit 0 of the two stop entries, rules that out.
            EXPECT_NE((a.value ^ b.value) & a.mask & b.mask, 0u)
                << a.mnemonic << " 0x" << std::hex << a.value << " overlaps " << b.mnemonic << " 0x" << b.value;
        }
    }
}

TEST(InstructionTable, FieldsStayOutsideTheOpcodeAndApart) {
    for (const Instruction& entry : instruction_table()) {
        EXPECT_EQ(entry.value & ~entry.mask, 0u) << entry.mnemonic;
        std::uint32_t used = entry.mask;
        for (const Field& field : entry.operands()) {
            EXPECT_EQ(used & field.mask(), 0u) << entry.mnemonic << " field " << field.name;
            used |= field.mask();
        }
    }
}

TEST(InstructionTable, IsIndexedByOp) {
    for (const Instruction& entry : instruction_table()) {
        EXPECT_EQ(&instruction(entry.op), &entry) << entry.mnemonic;
    }
}

}  // namespace
}  // namespace qor_platform_isa
