/*
 * Checks inspect_object, which turns the bytes of a relocatable ELF32 object into a summary or
 * refuses them with an ElfError. The summary holds the architecture, the section names, the
 * defined and undefined symbol names and the relocation types. Inputs come from the test
 * ObjectWriter, some patched byte by byte or cut short, so each test pins one rule: which header
 * problems are Link errors with fixed messages, which truncations fail as Object errors, and what
 * the summary keeps, sorts and drops.
 */
#include <qor/elf/object_summary.hpp>

#include <elf_test_writer.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qor_elf_test;
using qor_elf::ElfError;
using qor_elf::inspect_object;

// Smallest valid input: one four-byte .text section, used as the base that the header tests cut
// short or patch.
Bytes minimal_object() {
  ObjectWriter writer;
  writer.text(".text", Bytes(4, 0));
  return writer.bytes();
}

TEST(InspectObject, RefusesBadHeadersWithTheirMessages) {
  const Bytes good = minimal_object();
  // Copies the good object and overwrites one byte, so each case differs from a valid file in just
  // that byte. By the ELF32 header layout, offset 1 lies in the magic, 4 is the class, 5 the data
  // encoding, and 18 and 19 the little-endian machine field.
  auto patched = [&](std::size_t at, std::uint8_t byte) {
    Bytes bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), "kernel object is not little-endian ELF32"},
      {"empty", {}, "kernel object is not little-endian ELF32"},
      {"bad magic", patched(1, 'X'), "kernel object is not little-endian ELF32"},
      {"64-bit class", patched(4, 2), "kernel object is not little-endian ELF32"},
      {"big-endian", patched(5, 2), "kernel object is not little-endian ELF32"},
      {"machine 0x28", patched(18, 0x28), "ELF machine 0x28 is not Kestrane"},
      {"machine 0x3e", patched(18, 0x3E), "ELF machine 0x3e is not Kestrane"},
      {"machine 0x1f8", patched(19, 0x01), "ELF machine 0x1f8 is not Kestrane"},
  };
  // Cut at 19 bytes, the two-byte machine field at offset 18 is incomplete, so the file gets the
  // same message as a bad identification; a wrong machine is reported in lower-case hex.
  for (const auto& c : cases) {
    auto summary = inspect_object(c.bytes);
    ASSERT_FALSE(summary.has_value()) << c.name;
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Link) << c.name;
    EXPECT_EQ(summary.error().message(), c.message) << c.name;
  }
}

// Lengths from 20 to 51 hold the whole identification and machine field, so those checks pass, but
// they fall short of the 52-byte ELF32 header, so the reader fails with an Object error rather
// than a Link error.
TEST(InspectObject, ShortKestraneHeaderFailsInTheReader) {
  const Bytes good = minimal_object();
  for (const std::size_t length : {20u, 36u, 51u}) {
    auto summary = inspect_object(Bytes(good.begin(), good.begin() + length));
    ASSERT_FALSE(summary.has_value()) << length;
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object) << length;
  }
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(16, 0));
  const auto other = writer.text(".text.other", Bytes(16, 0));
  const auto data = writer.section(".data", sht_progbits, shf_alloc | shf_write, Bytes(4, 0));
  writer.symbol("runtime.S", stt_file, stb_local, shn_abs);
  writer.section_symbol(text);
  writer.symbol("loop", stt_notype, stb_local, static_cast<std::uint32_t>(text), 4);
  writer.symbol("loop", stt_notype, stb_local, static_cast<std::uint32_t>(other), 8);
  writer.symbol("$d", stt_notype, stb_local, static_cast<std::uint32_t>(data));  // a mapping label
  writer.symbol("$global", stt_notype, stb_global, static_cast<std::uint32_t>(data));
  writer.symbol("table", stt_object, stb_weak, static_cast<std::uint32_t>(data));
  writer.symbol("absolute", stt_notype, stb_global, shn_abs, 0x1000);
  writer.global("start", text);
  const auto helper = writer.undefined("zeta");
  writer.undefined("alpha");
  writer.undefined("alpha");
  writer.relocation(text, 0, 9, static_cast<std::uint32_t>(helper));
  writer.relocation(text, 4, 3, static_cast<std::uint32_t>(helper));
  writer.relocation(other, 0, 9, static_cast<std::uint32_t>(helper));

  auto summary = inspect_object(writer.bytes());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->architecture, "Kestrane");
  // The writer adds .rela.text, .rela.text.other, .symtab, .strtab and .shstrtab after the
  // sections made here; names come in file order without the null section.
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text", ".text.other", ".data", ".rela.text",
                                                         ".rela.text.other", ".symtab", ".strtab", ".shstrtab"}));
  // Defined names are sorted with duplicates kept: both local "loop" labels, the weak "table" and
  // the global "$global" stay, while the file symbol, the section symbol, the local "$d" and the
  // absolute "absolute" are left out.
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"$global", "loop", "loop", "start", "table"}));
  // Undefined names are sorted too, and the repeated "alpha" is listed twice.
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"alpha", "alpha", "zeta"}));
  // Relocation types are sorted and deduplicated: 9, 3, 9 become 3, 9.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 9}));
}

TEST(InspectObject, ObjectWithoutRelocationsOrReadableNames) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(4, 0));
  writer.global("start", text);
  Bytes bytes = writer.bytes();
  // Point .text's name outside the section name table: the section is left out.
  put32(bytes, get32(bytes, 32) + 40 * text, 0xFFFF);
  auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // With no relocations written there is no .rela section and the type list is empty; "start"
  // still counts although its section has no readable name.
  EXPECT_TRUE(summary->relocation_types.empty());
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"start"}));
}

TEST(InspectObject, ExtendedSectionIndicesCountAsDefinitions) {
  ObjectWriter writer;
  writer.extended_indices = true;
  const auto text = writer.text(".text", Bytes(4, 0));
  writer.global("start", text);
  writer.symbol("no_section", stt_func, stb_global, shn_xindex);  // extended index 0
  auto summary = inspect_object(writer.bytes());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // With extended indices on, "start" is still defined in .text, while "no_section", whose
  // extended index is 0, counts as no definition.
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"start"}));
  // .text coming first shows the null section stays out of the list with extended indices on as
  // well.
  EXPECT_EQ(summary->sections.front(), ".text");
}

}  // namespace
