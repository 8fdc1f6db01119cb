// The standard ELF forms the test options produce: compressed sections,
// extended section indices and REL relocations.
#include <gtest/gtest.h>

#include "elf_view.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// Two relocations come from this source, `setzi r1, value` and `j entry`. There are allocated
// .text and .data sections, a nobits .bss, and .comment.mine with no flags given, so the tests can
// tell which sections are compressed.
const char* const mixed_source = R"(
        .text
        .global entry
entry:  setzi r1, value
        j entry
        .align 8
        .data
value:  .word 1, 2, 3
        .bss
        .space 64
        .section .comment.mine
        .byte 7
)";

// Reads a little-endian 32-bit word. The top byte is cast first, because a uint8_t promotes to int
// and shifting a byte of 0x80 or more left by 24 would not fit a signed int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Each option's object is compared with an uncompressed build of the same source.
TEST(ObjectForms, CompressedAllocatedSections) {
    ScratchDir plain_dir;
    const ElfView plain = read_elf(assemble(plain_dir, mixed_source).object);
    struct Row {
        std::string option;
        std::uint32_t ch_type;
    };
    // 1 and 2 are the ELF ch_type values for zlib and zstd.
    for (const Row& row : {Row{"--qor-compress=zlib", 1}, Row{"--qor-compress=zstd", 2}}) {
        SCOPED_TRACE(row.option);
        ScratchDir dir;
        const Assembled assembled = assemble(dir, mixed_source, {row.option});
        const std::string report = readelf_report(assembled.object_path);
        const ElfView elf = read_elf(assembled.object);
        for (const std::string name : {".text", ".data"}) {
            const ViewSection* section = elf.section(name);
            ASSERT_NE(section, nullptr);
            // 0x800 is SHF_COMPRESSED.
            EXPECT_EQ(section->flags & 0x800, 0x800u) << name;
            EXPECT_EQ(section->align, plain.section(name)->align) << name;
            // The section's bytes on disk, still compressed, begin with a 12-byte Elf32_Chdr:
            // type, uncompressed size, alignment.
            const std::vector<std::uint8_t> raw(assembled.object.begin() + section->offset,
                                                assembled.object.begin() + section->offset + section->size);
            EXPECT_EQ(u32_at(raw, 0), row.ch_type) << name;
            EXPECT_EQ(u32_at(raw, 4), plain.section(name)->size) << name;
            EXPECT_EQ(u32_at(raw, 8), plain.section(name)->align) << name;
            // ElfView gives the decompressed contents, which must equal the plain build byte for
            // byte.
            EXPECT_EQ(section->data, plain.section(name)->data) << name;
        }
        // Only allocated sections with file contents are compressed; the nobits .bss and the
        // flagless .comment.mine stay as they are.
        EXPECT_EQ(elf.section(".bss")->flags & 0x800, 0u);
        EXPECT_EQ(elf.section(".comment.mine")->flags & 0x800, 0u);
        EXPECT_EQ(elf.relocations.size(), plain.relocations.size());
    }
}

// 70001 bytes is more than the 65535 bytes one stored deflate block can hold, so the stream needs
// several blocks.
TEST(ObjectForms, ZlibStreamSpansSeveralStoredBlocks) {
    ScratchDir dir;
    const Assembled assembled = assemble(dir, "        .data\n        .space 70000\n        .byte 9\n",
                                         {"--qor-compress=zlib"});
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);
    std::vector<std::uint8_t> expected(70001, 0);
    expected.back() = 9;
    EXPECT_EQ(elf.section(".data")->data, expected);
}

TEST(ObjectForms, ExtendedSectionIndices) {
    ScratchDir plain_dir;
    const ElfView plain = read_elf(assemble(plain_dir, mixed_source).object);
    ScratchDir dir;
    const Assembled assembled = assemble(dir, mixed_source, {"--qor-xindex"});
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);
    // With extended indices e_shnum is 0 and e_shstrndx is 0xFFFF (SHN_XINDEX). The real count
    // sits in section 0's sh_size and the real string-table index in its sh_link.
    EXPECT_EQ(elf.raw_shnum, 0);
    EXPECT_EQ(elf.raw_shstrndx, 0xFFFF);
    EXPECT_EQ(elf.sections[0].size, elf.sections.size());
    EXPECT_EQ(elf.sections.at(elf.sections[0].link).name, ".shstrtab");
    const ViewSection* shndx = elf.section(".symtab_shndx");
    ASSERT_NE(shndx, nullptr);
    // Type 18 is SHT_SYMTAB_SHNDX, with one 4-byte entry per symbol, linked to .symtab.
    EXPECT_EQ(shndx->type, 18u);
    EXPECT_EQ(shndx->entsize, 4u);
    EXPECT_EQ(elf.sections.at(shndx->link).name, ".symtab");
    ASSERT_EQ(elf.symbols.size(), plain.symbols.size());
    for (std::size_t i = 1; i < elf.symbols.size(); ++i) {
        // Symbol 0 is the null symbol and is skipped. A symbol in a real section (index non-zero
        // and below 0xFF00) stores 0xFFFF in st_shndx, and its index comes from .symtab_shndx.
        // Special indices such as ABS stay as they are.
        const bool in_user_section = plain.symbols[i].shndx != 0 && plain.symbols[i].shndx < 0xFF00;
        EXPECT_EQ(elf.symbols[i].raw_shndx, in_user_section ? 0xFFFF : plain.symbols[i].raw_shndx) << i;
        EXPECT_EQ(elf.symbols[i].shndx, plain.symbols[i].shndx) << i;
    }
    EXPECT_EQ(elf.summary().defined_symbols, plain.summary().defined_symbols);
}

TEST(ObjectForms, SectionCountBeyondTheHeaderNeedsExtendedIndices) {
    std::string source;
    // 65300 user sections, each holding one byte.
    for (int i = 0; i < 65300; ++i) source += "        .section .s" + std::to_string(i) + ", \"a\"\n        .byte 1\n";
    ScratchDir dir;
    const auto path = dir.write("many.S", source);
    const auto output = dir.path() / "many.gp";
    const ToolResult refused = run_tool({sorc_path(), "--target", "qor21", path.string(), "-o", output.string()});
    EXPECT_EQ(refused.exit_code, 1);
    // The 65304 counted exceed the 65300 user sections, so the count covers more than the user
    // sections. 65280 is 0xFF00, where the reserved indices begin.
    EXPECT_EQ(refused.errors, path.string() + ": error: 65304 sections do not fit the ELF header; expected fewer "
                                              "than 65280 (or --qor-xindex)\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    const Assembled assembled = assemble_file(dir, path, {"--qor-xindex"});
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);
    ASSERT_EQ(elf.sections.size(), 65305u);
    // Type 3 is STT_SECTION. Its section index is above 0xFF00, so it can only be reached through
    // the extended index table.
    const ViewSymbol* last_section_symbol = &elf.symbols.at(65301);
    EXPECT_EQ(last_section_symbol->type, 3);
    EXPECT_EQ(elf.sections.at(last_section_symbol->shndx).name, ".s65299");
}

TEST(ObjectForms, RelRelocationsThroughLabelAliases) {
    ScratchDir dir;
    const Assembled assembled = assemble(dir, mixed_source, {"--qor-rel"});
    readelf_report(assembled.object_path);
    const ElfView elf = read_elf(assembled.object);
    const ViewSection* rel = elf.section(".rel.text");
    ASSERT_NE(rel, nullptr);
    // Type 9 is SHT_REL. Its 8-byte entries hold an offset and info only, with no addend.
    EXPECT_EQ(rel->type, 9u);
    EXPECT_EQ(rel->entsize, 8u);
    EXPECT_EQ(elf.section(".rela.text"), nullptr);
    ASSERT_EQ(elf.relocations.size(), 2u);
    // The reference to `value` goes through a local, untyped alias "$value" in .data. The summary
    // therefore still lists only `entry` as defined.
    EXPECT_EQ(elf.relocations[0].symbol_name, "$value");
    EXPECT_EQ(elf.relocations[0].type, 3u);
    EXPECT_EQ(elf.relocations[1].symbol_name, "entry");
    const ViewSymbol* alias = elf.symbol("$value");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->binding, 0);
    EXPECT_EQ(alias->type, 0);
    EXPECT_EQ(elf.sections.at(alias->shndx).name, ".data");
    EXPECT_EQ(elf.summary().defined_symbols, std::vector<std::string>{"entry"});
}

TEST(ObjectForms, RelRefusesAnAddend) {
    ScratchDir dir;
    // The jump target is "here + 4", which starts at column 11, where the error below points.
    const auto source = dir.write("addend.S", "        .text\nhere:   j here + 4\n");
    const auto output = dir.path() / "addend.gp";
    const ToolResult result =
        run_tool({sorc_path(), "--target", "qor21", "--qor-rel", source.string(), "-o", output.string()});
    EXPECT_EQ(result.exit_code, 1);
    // REL entries carry no addend, so a non-zero addend is refused instead of being dropped.
    EXPECT_EQ(result.errors, source.string() + ":2:11: error: addend 4 cannot be expressed in a REL relocation; "
                                               "expected 'here' alone\n");
    EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
}  // namespace qor_sdk_test
