// Every directive of the dialect in one source, checked section by section
// and symbol by symbol, and the conditionals under each set of definitions.
#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// The sizes follow from the layout. .rodata.table: 3 bytes padded to 4, then two halves reach 8,
// two words reach 16 and the dword reaches 24. .bss: 10 bytes aligned up to 16, plus 4, gives 20.
// .text: nop at 0, stop at 16 after alignment, and the conditional word at 20, giving 24.
const char* const directives_source = R"(; a comment line
// another comment line
        .section .rodata.table, "a"     ; read-only data
table:  .byte 1, -1, 0xFF
        .align 4
        .half 0x1234, -2
        .word 0xDEADBEEF, -1            // two words
        .dword 0x0123456789ABCDEF
        .section .tdata, "awT"
        .word 7
        .bss
        .space 10
        .align 16
        .space 4
        .data
        .global shared
        .weak maybe
        .local inner
shared: .word 5
inner:  .word 6
        .text
        .globl entry
entry:  nop
        .align 16
        stop 3
#ifdef A
#ifndef B
        .word 0xA0
#else
        .word 0xAB
#endif
#else
        .word 0x00
#endif
        .section .custom, "aw", @nobits
        .space 8
        .section .note.mine
        .byte 1
        .section .text.extra            ; named like .text: "ax" without flags
        nop
)";

TEST(Directives, SectionsDataAndSymbols) {
    ScratchDir dir;
    const Assembled assembled = assemble(dir, directives_source);
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);

    struct Expected {
        std::string name;
        std::uint32_t type, flags, size, align;
    };
    const Expected sections[] = {
        {".rodata.table", 1, 0x2, 24, 4}, {".tdata", 1, 0x403, 4, 1}, {".bss", 8, 0x3, 20, 16},
        {".data", 1, 0x3, 8, 1},          {".text", 1, 0x6, 24, 16},  {".custom", 8, 0x3, 8, 1},
        {".note.mine", 1, 0, 1, 1},       {".text.extra", 1, 0x6, 4, 4},
    };
    // Section index 0 is the null header, so expected entry i is compared with section i + 1.
    ASSERT_GE(elf.sections.size(), std::size(sections) + 1);
    for (std::size_t i = 0; i < std::size(sections); ++i) {
        const ViewSection& got = elf.sections[i + 1];
        EXPECT_EQ(got.name, sections[i].name);
        EXPECT_EQ(got.type, sections[i].type) << got.name;
        EXPECT_EQ(got.flags, sections[i].flags) << got.name;
        EXPECT_EQ(got.size, sections[i].size) << got.name;
        EXPECT_EQ(got.align, sections[i].align) << got.name;
    }
    // Little-endian order: -1 as a byte is 0xFF, 0x1234 is stored as 34 12, and the zero at index
    // 3 is the .align 4 padding.
    EXPECT_EQ(elf.section(".rodata.table")->data,
              (std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0x00, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
    EXPECT_EQ(elf.word(".text", 0), 0x3E000000u);
    EXPECT_EQ(elf.word(".text", 4), 0u);  // .align pads with zeros
    EXPECT_EQ(elf.word(".text", 16), 0x3F000003u);

    struct Sym {
        std::string name;
        std::uint8_t binding, type;
        std::string section;
        std::uint32_t value;
    };
    // The file symbol has type 4 and the absolute index 0xFFF1. The weak "maybe" is never defined,
    // so it stays undefined with binding 2. The .data labels are objects, type 1, at offsets 0 and
    // 4.
    const Sym symbols[] = {
        {"input.S", 0, 4, "", 0},     {"inner", 0, 1, ".data", 4},  {"shared", 1, 1, ".data", 0},
        {"maybe", 2, 0, "UNDEF", 0},  {"entry", 1, 2, ".text", 0},
    };
    for (const Sym& expected : symbols) {
        const ViewSymbol* got = elf.symbol(expected.name);
        ASSERT_NE(got, nullptr) << expected.name;
        EXPECT_EQ(got->binding, expected.binding) << expected.name;
        EXPECT_EQ(got->type, expected.type) << expected.name;
        EXPECT_EQ(got->value, expected.value) << expected.name;
        if (expected.section == "UNDEF") EXPECT_EQ(got->shndx, 0u);
        else if (expected.section.empty()) EXPECT_EQ(got->shndx, 0xFFF1u);
        else EXPECT_EQ(elf.sections.at(got->shndx).name, expected.section);
    }
    // "table" is never named by .global, .weak or .local.
    EXPECT_EQ(elf.symbol("table"), nullptr) << "plain labels stay out of the symbol table";
    // null, file, eight section symbols, then the one .local label
    EXPECT_EQ(elf.section(".symtab")->info, 11u);
    // Section symbols follow section order: symbol i stands for section i - 1, from .rodata.table
    // at symbol 2 to .text.extra at symbol 9.
    for (std::uint32_t i = 2; i < 10; ++i) {
        EXPECT_EQ(elf.symbols[i].type, 3) << i;
        EXPECT_EQ(elf.symbols[i].shndx, i - 1) << i;
    }
    // After the one local label come shared, maybe and entry, in the order the source declares
    // them.
    EXPECT_EQ(elf.symbols[10].name, "inner");
    EXPECT_EQ(elf.symbols[11].name, "shared");
    EXPECT_EQ(elf.symbols[12].name, "maybe");
    EXPECT_EQ(elf.symbols[13].name, "entry");
}

// The word at .text offset 20 follows the nesting. 0xA0 needs A without B, 0xAB needs both, and
// without A the outer #else gives 0x00 whether or not B is defined.
TEST(Directives, ConditionalsFollowTheDefinitions) {
    struct Row {
        std::vector<std::string> defines;
        std::uint32_t word;
    };
    const Row rows[] = {{{}, 0x00}, {{"-DA"}, 0xA0}, {{"-DA", "-DB"}, 0xAB}, {{"-DB"}, 0x00}};
    for (const Row& row : rows) {
        ScratchDir dir;
        const ElfView elf = read_elf(assemble(dir, directives_source, row.defines).object);
        EXPECT_EQ(elf.word(".text", 20), row.word) << row.defines.size();
    }
}

// Written flags are the section's flags, also for a name that has defaults.
TEST(Directives, WrittenFlagsReplaceTheDefaultsOfTheName) {
    struct Row {
        std::string directive;
        std::uint32_t type, flags, align;
    };
    // .text.table with "a" loses the executable flag and the 4-byte alignment of its name.
    // .bss.tls keeps the no-bits type, 8, but takes flags 0x403 (alloc, write, TLS). An explicit
    // @progbits makes .bss.bytes type 1. Only .text.more, written without flags, gets the name's
    // defaults: 0x6 and alignment 4.
    const Row rows[] = {
        {".section .text.table, \"a\"", 1, 0x2, 1},
        {".section .data.rom, \"a\"", 1, 0x2, 1},
        {".section .bss.tls, \"awT\"", 8, 0x403, 1},
        {".section .bss.bytes, \"aw\", @progbits", 1, 0x3, 1},
        {".section .text.more", 1, 0x6, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.directive);
        ScratchDir dir;
        // The source holds only the directive, so section 1 is the one under test even though it
        // stays empty.
        const ElfView elf = read_elf(assemble(dir, "        " + row.directive + "\n").object);
        ASSERT_GE(elf.sections.size(), 2u);
        EXPECT_EQ(elf.sections[1].type, row.type);
        EXPECT_EQ(elf.sections[1].flags, row.flags);
        EXPECT_EQ(elf.sections[1].align, row.align);
    }
}

}  // namespace
}  // namespace qor_sdk_test
