// The two device sources as the program compiles them, with and without the
// trace switches: the exact words, relocations, symbols and object summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "elf_view.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

const std::filesystem::path device_dir = QOR_SDK_TEST_DEVICE_DIR;

// One expected relocation: its byte offset in .text, its type number and its signed addend.
struct Reloc {
    std::uint32_t offset, type;
    std::int64_t addend;
};

// What one compile of static_runtime.S must produce for a given list of -D switches.
struct RuntimeBuild {
    std::vector<std::string> defines;
    std::vector<std::uint32_t> words;
    std::vector<Reloc> relocations;  // all against the .text section symbol
    std::map<std::string, std::uint32_t> symbols;
};

// Byte offsets in .text for the build without milestones. Start and completion_address share
// offset 0, and from copy_u32 on each routine is 8 words (0x20) long: 0x1C, 0x3C, 0x5C.
const std::map<std::string, std::uint32_t> plain_symbols{
    {"qor_stack_static_start", 0x00},           {"qor_stack_static_completion_address", 0x00},
    {"qor_stack_static_worker_sync_base", 0x04}, {"qor_stack_static_program_address", 0x0C},
    {"qor_stack_static_worker_barrier", 0x14},  {"qor_stack_static_copy_u32", 0x1C},
    {"qor_stack_static_repeat_call", 0x3C},     {"qor_stack_static_complete", 0x5C}};

// Entry grows from 5 to 7 words and barrier from 2 to 5, so every routine from copy_u32 on moves
// by 0x14 bytes. For example, 0x1C + 0x14 gives 0x30.
const std::map<std::string, std::uint32_t> milestone_symbols{
    {"qor_stack_static_start", 0x00},           {"qor_stack_static_completion_address", 0x00},
    {"qor_stack_static_worker_sync_base", 0x04}, {"qor_stack_static_program_address", 0x14},
    {"qor_stack_static_worker_barrier", 0x1C},  {"qor_stack_static_copy_u32", 0x30},
    {"qor_stack_static_repeat_call", 0x50},     {"qor_stack_static_complete", 0x70}};

// Both the offsets and the addends here are the milestone values minus 0x14. For example,
// 0x30/0x4C in the milestone build corresponds to 0x1C/0x38 in this one.
const std::vector<Reloc> plain_relocations{{0x1C, 8, 0x38}, {0x34, 8, 0x20}, {0x3C, 8, 0x44}, {0x44, 3, 0x50},
                                           {0x54, 8, 0x44}};
const std::vector<Reloc> milestone_relocations{{0x30, 8, 0x4C}, {0x48, 8, 0x34}, {0x50, 8, 0x58}, {0x58, 3, 0x64},
                                               {0x68, 8, 0x58}};

// 23 words, so the completion tail starts at 0x5C, which is where qor_stack_static_complete
// points.
const std::vector<std::uint32_t> plain_body{
    0x19E00000, 0x19D00000, 0x19C00000, 0x19000000, 0x43000000,                          // entry
    0x21CC0001, 0x43700000,                                                              // barrier
    0x30400000, 0x0131F000, 0x0221F000, 0x21330004, 0x21220004, 0x2144FFFF, 0x31400000,  // copy
    0x43A00000,
    0x31200000, 0x212F0001, 0x19A00000, 0x21030000, 0x43000000, 0x2122FFFF, 0x31200000,  // repeat
    0x43900000};
// 30 words: the complete symbol at 0x70 (word 28) covers the two milestone words before the shared
// completion tail.
const std::vector<std::uint32_t> milestone_body{
    0x19E00000, 0x19D00000, 0x19C00000, 0x211D0001, 0x02E1F001, 0x19000000, 0x43000000,  // entry
    0x21CC0001, 0x19110000, 0x2011C000, 0x02E1F001, 0x43700000,                          // barrier
    0x30400000, 0x0131F000, 0x0221F000, 0x21330004, 0x21220004, 0x2144FFFF, 0x31400000,  // copy
    0x43A00000,
    0x31200000, 0x212F0001, 0x19A00000, 0x21030000, 0x43000000, 0x2122FFFF, 0x31200000,  // repeat
    0x43900000,
    0x19120000, 0x02E1F001};  // completion milestone

// The body is taken by value, so the shared bodies above stay unchanged while each build gets its
// own joined copy.
std::vector<std::uint32_t> join(std::vector<std::uint32_t> body, std::vector<std::uint32_t> tail) {
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

// The trap variant adds one word in front, at the end of .text. No symbol or relocation moves,
// which is why the trap builds reuse the plain and milestone offsets.
const std::vector<std::uint32_t> completion{0x211F0001, 0x02E1F000, 0x3F000003};
const std::vector<std::uint32_t> trapped_completion{0x3F000002, 0x211F0001, 0x02E1F000, 0x3F000003};

// One row for each combination of the two switches.
const RuntimeBuild builds[] = {
    {{}, join(plain_body, completion), plain_relocations, plain_symbols},
    {{"-DQOR_STACK_TRACE_MILESTONES"}, join(milestone_body, completion), milestone_relocations, milestone_symbols},
    {{"-DQOR_STACK_TRAP_AFTER_RECEIVE"}, join(plain_body, trapped_completion), plain_relocations, plain_symbols},
    {{"-DQOR_STACK_TRACE_MILESTONES", "-DQOR_STACK_TRAP_AFTER_RECEIVE"},
     join(milestone_body, trapped_completion), milestone_relocations, milestone_symbols},
};

TEST(DeviceSources, StaticRuntimeWithEachDefinition) {
    for (const RuntimeBuild& build : builds) {
        // Labels failures with the last switch, so the row with both switches shows only
        // QOR_STACK_TRAP_AFTER_RECEIVE.
        SCOPED_TRACE(build.defines.empty() ? "no definitions" : build.defines.back());
        ScratchDir dir;
        const Assembled assembled = assemble_file(dir, device_dir / "static_runtime.S", build.defines);
        const std::string report = readelf_report(assembled.object_path);
        // The leading "] " anchors each name to the start of readelf's section column, so "] .text
        // " cannot match inside ".rela.text".
        for (const std::string section : {"] .text ", "] .rela.text ", "] .symtab ", "] .strtab ", "] .shstrtab "}) {
            EXPECT_NE(report.find(section), std::string::npos) << section;
        }
        for (const auto& [name, value] : build.symbols) {
            // The trailing newline makes the name the end of a symbol-table row, so a longer name
            // sharing this prefix does not count.
            EXPECT_NE(report.find(" " + name + "\n"), std::string::npos) << name;
        }
        for (const Reloc& relocation : build.relocations) {
            // offset, then r_info: the .text section symbol (index 2) and the type
            char line[32];
            // For offset 0x1C and type 8 this gives "0000001c  00000208 ", where 0x208 is symbol 2
            // shifted left by 8 plus the type. The 32-byte buffer holds the 19 characters and the
            // terminating NUL.
            std::snprintf(line, sizeof line, "%08x  000002%02x ", relocation.offset, relocation.type);
            EXPECT_NE(report.find(line), std::string::npos) << line;
        }
        const ElfView elf = read_elf(assembled.object);
        EXPECT_EQ(elf.machine, 0xF8);
        // ELF type 1 is a relocatable object; machine 0xF8 is the same value the bootloader header
        // uses.
        EXPECT_EQ(elf.type, 1);

        const ViewSection* text = elf.section(".text");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->size, build.words.size() * 4);
        EXPECT_EQ(text->align, 4u);
        // 0x6 is SHF_ALLOC plus SHF_EXECINSTR.
        EXPECT_EQ(text->flags, 0x6u);
        for (std::uint32_t i = 0; i < build.words.size(); ++i) {
            EXPECT_EQ(elf.word(".text", 4 * i), build.words[i]) << "offset 0x" << std::hex << 4 * i;
        }

        // An assertion, not an expectation, because the loop below indexes both lists by the same
        // position and relies on them being the same length and in the same order.
        ASSERT_EQ(elf.relocations.size(), build.relocations.size());
        for (std::size_t i = 0; i < build.relocations.size(); ++i) {
            const ViewRelocation& got = elf.relocations[i];
            EXPECT_EQ(got.offset, build.relocations[i].offset) << i;
            EXPECT_EQ(got.type, build.relocations[i].type) << i;
            EXPECT_EQ(got.addend, build.relocations[i].addend) << i;
            // Symbol type 3 is STT_SECTION.
            EXPECT_EQ(elf.symbols.at(got.symbol).type, 3) << "relocation " << i << " is not against .text";
        }

        for (const auto& [name, value] : build.symbols) {
            const ViewSymbol* symbol = elf.symbol(name);
            ASSERT_NE(symbol, nullptr) << name;
            EXPECT_EQ(symbol->value, value) << name;
            EXPECT_EQ(symbol->type, 2) << name;  // STT_FUNC
            // Three names end this way (worker_sync_base, program_address and completion_address)
            // and must be local, binding 0. The other five must be global, binding 1.
            const bool local = name.ends_with("_address") || name.ends_with("_sync_base");
            EXPECT_EQ(symbol->binding, local ? 0 : 1) << name;
        }

        const ObjectSummary summary = elf.summary();
        EXPECT_EQ(summary.sections,
                  (std::vector<std::string>{".text", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
        // Eight, which is every entry of the symbol map, local ones included.
        EXPECT_EQ(summary.defined_symbols.size(), 8u);
        EXPECT_TRUE(summary.undefined_symbols.empty());
        // The five relocations reduce to the two types they use, listed as 3 before 8.
        EXPECT_EQ(summary.relocation_types, (std::vector<std::uint32_t>{3, 8}));
    }
}

// A source with no switches that puts its code in a section named after the kernel. It needs no
// relocations, so the summary shows no .rela section.
TEST(DeviceSources, AddKernel) {
    ScratchDir dir;
    const Assembled assembled = assemble_file(dir, device_dir / "add_u32.S");
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);
    const std::uint32_t words[] = {0x0135F000, 0x0146F000, 0x20556000, 0x0225F000, 0x43A00000};
    const ViewSection* text = elf.section(".text.add_u32");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size, sizeof words);
    for (std::uint32_t i = 0; i < std::size(words); ++i) EXPECT_EQ(elf.word(".text.add_u32", 4 * i), words[i]);
    const ObjectSummary summary = elf.summary();
    EXPECT_EQ(summary.sections, (std::vector<std::string>{".text.add_u32", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(summary.defined_symbols, std::vector<std::string>{"qor_stack_add_u32"});
    EXPECT_TRUE(summary.relocation_types.empty());
    ASSERT_NE(elf.symbol("qor_stack_add_u32"), nullptr);
    // Binding 1 makes the kernel symbol global.
    EXPECT_EQ(elf.symbol("qor_stack_add_u32")->binding, 1);
}

}  // namespace
}  // namespace qor_sdk_test
