// Every instruction form, aliases included, next to the word it must give.
#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// One assembly line and the 32-bit word it must assemble to.
struct Row {
    std::string line;
    std::uint32_t word;
};

// Row i is expected at byte 4 * i of .text, so the order here is the order of assembly. j and brz
// r15 to the same target give the same word.
const Row rows[] = {
    {"setzi r8, 0xFFFFF", 0x198FFFFF},
    {"br r10", 0x43A00000},
    {"ret r9", 0x43900000},
    {"put 0xA6, r8", 0x438080A6},
    {"get r1, 0x70", 0x41010070},
    {"get r0, 0", 0x41000000},
    {"sync 15", 0x4180000F},
    {"sans 1", 0x40C00001},
    {"delay 0x7FFFF", 0x40A7FFFF},
    {"ld32 r0, [r15 + r1]", 0x01F01000},
    {"ld32 r1, [r14 + 4]", 0x01E1F001},
    {"ld32 r2, [r3 + r4 + 16380]", 0x01324FFF},
    {"st32 [r14], r1", 0x02E1F000},
    {"st32 [ r2 + r3 + 8 ], r5", 0x02253002},
    {"add r5, r5, r6", 0x20556000},
    {"addi r4, r4, -1", 0x2144FFFF},
    {"addi r1, r1, -32768", 0x21118000},
    {"mov r0, r3", 0x21030000},
    {"brz r15, 0x4C010", 0x30F13004},
    {"brnz r4, 0x1FFFFC", 0x3147FFFF},
    {"call r10, 0x58040", 0x32A16010},
    {"j 0x4C010", 0x30F13004},
    {"nop", 0x3E000000},
    {"stop 2", 0x3F000002},
    {"stop 3", 0x3F000003},
};

// Assembles every row into one .text section and reads the words back through the tests' own ELF
// reader.
TEST(InstructionForms, EachFormGivesItsWord) {
    std::string source = "        .text\n";
    for (const Row& row : rows) source += "        " + row.line + "\n";
    ScratchDir dir;
    const ElfView elf = read_elf(assemble(dir, source).object);
    // Each form is exactly one word, so the 25 rows give 100 bytes.
    ASSERT_EQ(elf.section(".text")->size, 4 * std::size(rows));
    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(elf.word(".text", 4 * i), rows[i].word) << rows[i].line;
    }
    // Every branch target here is a literal address, so no form may leave a relocation.
    EXPECT_TRUE(elf.relocations.empty());
}

}  // namespace
}  // namespace qor_sdk_test
