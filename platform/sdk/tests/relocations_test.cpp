// Each source form that refers to a name, and the relocation it produces:
// declared names through their own symbol, plain labels through the section
// symbol with the label offset in the addend, unknown names as undefined
// globals; the relocated field stays zero.
#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// Builds a source whose reference row always starts at offset 8, after the one-nop labels start at
// 0 and here at 4. After the row, .align 4 puts after at 12 when the row emits one to four bytes,
// at 16 after the eight-byte .dword, and at 8 when the row emits nothing, as .reloc does.
std::string source_with(const std::string& row) {
    return "        .text\n"
           "        .global ext_global\n"
           "        .weak ext_weak\n"
           "        .local here\n"
           "start:  nop\n"
           "here:   nop\n" +
           row +
           "\n        .align 4\n"
           "after:  nop\n";
}

// Each row is assembled alone, so the single relocation in .text must be the one its reference
// makes.
TEST(Relocations, EachReferenceForm) {
    struct Row {
        std::string line;
        std::uint32_t offset, type;
        std::string symbol;
        std::int64_t addend;
        std::uint32_t word;  // the word holding the field, relocated bits zero
    };
    // "after" sits at 12 when the row adds one word or less, 16 after a .dword
    const Row rows[] = {
        {"        setzi r1, ext_global + 8", 8, 3, "ext_global", 8, 0x19100000},
        {"        setzi r1, after", 8, 3, ".text", 12, 0x19100000},
        {"        setzi r1, here - 4", 8, 3, "here", -4, 0x19100000},
        {"        setzi r1, here - -4", 8, 3, "here", 4, 0x19100000},
        {"        setzi r1, after + -4", 8, 3, ".text", 8, 0x19100000},
        {"        brz r2, after", 8, 8, ".text", 12, 0x30200000},
        {"        brnz r3, start", 8, 8, ".text", 0, 0x31300000},
        {"        call r10, ext_global", 8, 8, "ext_global", 0, 0x32A00000},
        {"        j ext_weak", 8, 8, "ext_weak", 0, 0x30F00000},
        {"        j nowhere + 4", 8, 8, "nowhere", 4, 0x30F00000},
        {"        .word after + 4", 8, 4, ".text", 16, 0},
        {"        .half ext_global", 8, 2, "ext_global", 0, 0},
        {"        .byte here", 8, 1, "here", 0, 0},
        {"        .dword ext_global - 16", 8, 5, "ext_global", -16, 0},
        {"        .reloc start, 17, ext_global + 2", 0, 17, "ext_global", 2, 0x3E000000},
        {"        .reloc after, 255, here", 8, 255, "here", 0, 0x3E000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ScratchDir dir;
        const Assembled assembled = assemble(dir, source_with(row.line));
        // The report itself is unused; the call makes readelf's own complaints about the object
        // fail the row.
        readelf_report(assembled.object_path);
        const ElfView elf = read_elf(assembled.object);
        // ASSERT returns from the whole test, so a row without exactly one relocation also skips
        // every row after it.
        ASSERT_EQ(elf.relocations.size(), 1u);
        const ViewRelocation& got = elf.relocations.front();
        EXPECT_EQ(got.section, ".text");
        EXPECT_EQ(got.offset, row.offset);
        EXPECT_EQ(got.type, row.type);
        EXPECT_EQ(got.symbol_name, row.symbol);
        EXPECT_EQ(got.addend, row.addend);
        // Index 0 is ELF's null symbol, so each relocation must name a real entry even when it
        // goes through the section.
        EXPECT_NE(got.symbol, 0u);
        // The relocated bits are left zero; for .reloc rows, which emit nothing, the word is the
        // instruction already standing at that offset.
        EXPECT_EQ(elf.word(".text", row.offset), row.word);
    }
}

// Bindings 0, 1 and 2 are ELF's local, global and weak, and section index 0 means undefined; the
// undeclared nowhere becomes an undefined global, and here is defined in section 1.
TEST(Relocations, ReferencedNamesGetTheirBindings) {
    ScratchDir dir;
    const ElfView elf = read_elf(assemble(dir, source_with("        j nowhere\n        j ext_weak")).object);
    struct Row {
        std::string name;
        std::uint8_t binding;
        std::uint32_t shndx;
    };
    for (const Row& row : {Row{"nowhere", 1, 0}, Row{"ext_weak", 2, 0}, Row{"ext_global", 1, 0}, Row{"here", 0, 1}}) {
        const ViewSymbol* symbol = elf.symbol(row.name);
        ASSERT_NE(symbol, nullptr) << row.name;
        EXPECT_EQ(symbol->binding, row.binding) << row.name;
        EXPECT_EQ(symbol->shndx, row.shndx) << row.name;
    }
    // Only here counts as defined, so the plain labels start and after appear in neither list.
    const ObjectSummary summary = elf.summary();
    EXPECT_EQ(summary.defined_symbols, std::vector<std::string>{"here"});
    EXPECT_EQ(summary.undefined_symbols, (std::vector<std::string>{"ext_global", "ext_weak", "nowhere"}));
}

}  // namespace
}  // namespace qor_sdk_test
