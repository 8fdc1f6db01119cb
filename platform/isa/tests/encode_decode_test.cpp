/*
 * Checks the encoder and decoder against known words. Each golden row is encoded and compared bit
 * for bit; then its word is decoded back to the same op and operands, and its cycle advance is
 * compared. Further cases show three things: words equal to ordinary instructions decode as those
 * instructions, words matching no entry decode to nothing with an advance of 0, and out-of-range,
 * unaligned or miscounted operands are refused with exact messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qor/isa/instruction.hpp"

namespace qor_platform_isa {
namespace {

// One encoding case: the operands in field order, the expected word, and the expected
// cycle_advance, which is 0 for untimed entries.
struct Golden {
    Op op;
    std::vector<std::int64_t> operands;
    std::uint32_t word;
    std::uint32_t advance;
};

// One instance of every entry, most with extreme operands; the timed words are
// the worked values of the exchange encoder.
const Golden golden[] = {
    {Op::setzi, {8, 0xFFFFF}, 0x198FFFFF, 0},
    {Op::setzi, {14, 0}, 0x19E00000, 0},
    {Op::br, {10}, 0x43A00000, 0},
    {Op::br, {15}, 0x43F00000, 0},
    {Op::put, {0xA6, 8}, 0x438080A6, 0},
    {Op::put, {0x70, 0}, 0x43008070, 0},
    {Op::sync, {3}, 0x41800003, 0},
    {Op::sync, {255}, 0x418000FF, 0},
    {Op::sans, {0}, 0x40C00000, 0},
    {Op::sans, {1}, 0x40C00001, 0},
    {Op::delay, {0x7FFFF}, 0x40A7FFFF, 0x80000},
    {Op::delay, {139}, 0x40A0008B, 140},
    {Op::delay_pic, {51, 0, 0}, 0x61980000, 52},
    {Op::delay_pic, {127, 1, 0x3FFFF}, 0x63FFFFFF, 128},
    {Op::delay_xpic, {112, 0, 0}, 0x641C0000, 113},
    {Op::delay_xpic, {0xFFF, 1, 0x1FFF}, 0x67FFFFFF, 4096},
    {Op::send_off, {4095, 0, 3}, 0x77EFC003, 4096},
    {Op::send_off, {1, 0, 3}, 0x70200003, 2},
    {Op::send, {63, 0x3FFFF, 7}, 0x7FFFFFFF, 64},
    {Op::send, {0, 0, 1}, 0x78000001, 1},
    {Op::ld32, {0, 15, 1, 0}, 0x01F01000, 0},
    {Op::ld32, {15, 15, 15, 16380}, 0x01FFFFFF, 0},
    {Op::st32, {14, 15, 0, 1}, 0x02E1F000, 0},
    {Op::st32, {2, 15, 4, 5}, 0x0225F001, 0},
    {Op::add, {5, 5, 6}, 0x20556000, 0},
    {Op::add, {15, 15, 15}, 0x20FFF000, 0},
    {Op::addi, {4, 4, -1}, 0x2144FFFF, 0},
    {Op::addi, {1, 1, -32768}, 0x21118000, 0},
    {Op::addi, {1, 1, 32767}, 0x21117FFF, 0},
    {Op::brz, {15, 0x4C010}, 0x30F13004, 0},
    {Op::brz, {0, 0x1FFFFC}, 0x3007FFFF, 0},
    {Op::brnz, {4, 0x4C030}, 0x3141300C, 0},
    {Op::call, {10, 0x58040}, 0x32A16010, 0},
    {Op::get, {0, 0x00}, 0x41000000, 0},
    {Op::get, {1, 0x70}, 0x41010070, 0},
    {Op::get, {15, 0xFF}, 0x410F00FF, 0},
    {Op::nop, {}, 0x3E000000, 0},
    {Op::stop_2, {}, 0x3F000002, 0},
    {Op::stop_3, {}, 0x3F000003, 0},
};

// The decode half starts from the golden word, not from encode's result, so each direction is
// checked on its own. delay with n = 0x7FFFF shows that the advance is the operand plus one:
// 0x80000.
TEST(EncodeDecode, GoldenWordsRoundTrip) {
    for (const Golden& row : golden) {
        const Instruction& entry = instruction(row.op);
        auto word = encode(row.op, row.operands);
        ASSERT_TRUE(word) << entry.mnemonic << ": " << word.error().message;
        EXPECT_EQ(*word, row.word) << entry.mnemonic << std::hex << " got 0x" << *word;

        auto decoded = decode(row.word);
        ASSERT_TRUE(decoded) << std::hex << row.word;
        EXPECT_EQ(decoded->instruction->op, row.op) << std::hex << row.word;
        for (std::size_t i = 0; i < row.operands.size(); ++i) {
            EXPECT_EQ(decoded->operands[i], row.operands[i]) << entry.mnemonic << " operand " << i;
        }
        EXPECT_EQ(cycle_advance(row.word), row.advance) << std::hex << row.word;
    }
}

TEST(EncodeDecode, DebugWordsDecodeAsOrdinaryInstructions) {
    struct Row {
        std::uint32_t word;
        Op op;
        std::vector<std::int64_t> operands;
    };
    const Row rows[] = {
        {0x41000000, Op::get, {0, 0x00}},
        {0x41010070, Op::get, {1, 0x70}},
        {0x01F01000, Op::ld32, {0, 15, 1, 0}},
        {0x43008070, Op::put, {0x70, 0}},
    };
    for (const Row& row : rows) {
        auto decoded = decode(row.word);
        ASSERT_TRUE(decoded) << std::hex << row.word;
        EXPECT_EQ(decoded->instruction->op, row.op);
        for (std::size_t i = 0; i < row.operands.size(); ++i) {
            EXPECT_EQ(decoded->operands[i], row.operands[i]) << std::hex << row.word << " operand " << i;
        }
    }
}

// Each word breaks some entry's fixed bits. 0x3F000000 and 0x3E000001 miss stop and nop, whose
// masks cover the whole word. 0x20000001 sets bits inside add's mask that add fixes at zero.
// 0x30080000 sets bit 19, which brz's mask fixes at 0. 0x41100000 and 0x43001000 set bits that
// get, br and put fix at zero.
TEST(EncodeDecode, IllegalWordsDecodeToNothing) {
    for (std::uint32_t word : {0x00000000u, 0xFFFFFFFFu, 0x3F000000u, 0x3E000001u, 0x20000001u, 0x30080000u,
                               0x41100000u, 0x43001000u}) {
        EXPECT_FALSE(decode(word)) << std::hex << word;
        EXPECT_EQ(cycle_advance(word), 0u) << std::hex << word;
    }
}

// Messages give signed fields in decimal and unsigned ones in hex, with a sign before a negative
// value. 0x4C012 lies within brz's range, so its alignment is what fails. An empty operand list
// for br fails the count check before any field is looked at.
TEST(EncodeDecode, OperandsOutsideTheirFieldsAreRefused) {
    struct Row {
        Op op;
        std::vector<std::int64_t> operands;
        std::string message;
    };
    const Row rows[] = {
        {Op::setzi, {8, 0x100000}, "setzi: imm 0x100000 is not in [0, 0xfffff]"},
        {Op::setzi, {16, 0}, "setzi: d 0x10 is not in [0, 0xf]"},
        {Op::addi, {1, 1, 32768}, "addi: imm 32768 is not in [-32768, 32767]"},
        {Op::addi, {1, 1, -32769}, "addi: imm -32769 is not in [-32768, 32767]"},
        {Op::brz, {0, 0x200000}, "brz: target 0x200000 is not in [0, 0x1ffffc]"},
        {Op::brz, {0, 0x4C012}, "brz: target 0x4c012 is not a multiple of 4"},
        {Op::ld32, {0, 0, 0, 16384}, "ld32: offset 0x4000 is not in [0, 0x3ffc]"},
        {Op::delay, {-1}, "delay: n -0x1 is not in [0, 0x7ffff]"},
        {Op::sync, {256}, "sync: selector 0x100 is not in [0, 0xff]"},
        {Op::br, {}, "br: 0 operands given, expected 1"},
    };
    for (const Row& row : rows) {
        auto word = encode(row.op, row.operands);
        ASSERT_FALSE(word) << row.message;
        EXPECT_EQ(word.error().message, row.message);
    }
}

}  // namespace
}  // namespace qor_platform_isa
