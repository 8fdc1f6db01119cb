/*
 * Tests ElfFile against objects built by ObjectWriter, often after patching bytes in place to
 * break them. header_at and the fixed offsets assume the writer's ELF32 little-endian layout:
 * section header offset at byte 32, 40-byte section headers and program headers from byte 52.
 * Parameterised suites run each compressed-section case under zlib and zstd, symbols with and
 * without extended section indices, and relocations in REL and RELA form.
 */
#include <qor/elf_reader/elf_file.hpp>

#include <elf_test_writer.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qor_elf_test;
using qor_elf_reader::ElfFile;

// A failed parse is recorded as a test failure with the reader's message. The caller gets the
// parsed file back.
ElfFile parsed(const Bytes& bytes) {
  auto file = ElfFile::parse(bytes);
  EXPECT_TRUE(file.has_value()) << file.error().message;
  return std::move(*file);
}

// Offset of section header `index` in a file built by the test writer.
std::size_t header_at(const Bytes& bytes, std::size_t index) { return get32(bytes, 32) + 40 * index; }

// file_type 2 makes an executable-type object. Each segment's file_size comes from its data
// length, and memory_size is passed separately. That is why the first segment reports 8 and 0x10.
TEST(ElfFileSegments, ReportsProgramHeadersAndTheirFileData) {
  ObjectWriter writer;
  writer.file_type = 2;
  writer.segment(1, 0x4C000, 0x10, {0x04, 0x30, 0xF1, 0x30, 1, 2, 3, 4});
  writer.segment(4, 0x1000, 0, {9, 9});
  const auto file = parsed(writer.bytes());
  auto segments = file.program_segments();
  ASSERT_TRUE(segments.has_value()) << segments.error().message;
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].type, 1u);
  EXPECT_EQ((*segments)[0].virtual_address, 0x4C000u);
  EXPECT_EQ((*segments)[0].memory_size, 0x10u);
  EXPECT_EQ((*segments)[0].file_size, 8u);
  EXPECT_EQ(file.segment_data((*segments)[0]).value(), (Bytes{0x04, 0x30, 0xF1, 0x30, 1, 2, 3, 4}));
  EXPECT_EQ((*segments)[1].type, 4u);
  EXPECT_EQ(file.segment_data((*segments)[1]).value(), (Bytes{9, 9}));
}

// Byte 52 + 16 is p_filesz of the first program header. Parsing still succeeds, and only
// segment_data refuses the range.
TEST(ElfFileSegments, RefusesSegmentDataOutsideTheFile) {
  ObjectWriter writer;
  writer.segment(1, 0x4C000, 0x10, {1, 2, 3, 4});
  auto bytes = writer.bytes();
  put32(bytes, 52 + 16, 0x10000);  // p_filesz far past the end of the file
  const auto file = parsed(bytes);
  auto segment = file.program_segments().value().at(0);
  auto data = file.segment_data(segment);
  ASSERT_FALSE(data.has_value());
  EXPECT_NE(data.error().message.find("outside"), std::string::npos);
}

// Covers an empty input, non-ELF text and a header cut off at 30 bytes. Each case must fail with a
// non-empty message.
TEST(ElfFileParse, RefusesWhatIsNotAnElfFile) {
  ObjectWriter writer;
  const Bytes whole = writer.bytes();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"header cut at 30 bytes", Bytes(whole.begin(), whole.begin() + 30)},
  };
  for (const auto& [name, bytes] : cases) {
    auto file = ElfFile::parse(bytes);
    EXPECT_FALSE(file.has_value()) << name;
    if (!file) {
      EXPECT_FALSE(file.error().message.empty()) << name;
    }
  }
}

TEST(ElfFileSections, ReportsKindsSizesAlignmentsAndData) {
  ObjectWriter writer;
  const auto text = writer.text(".text", {1, 2, 3, 4, 5, 6, 7, 8}, 16);
  const auto bss = writer.nobits(".bss", 64, 32);
  const auto file = parsed(writer.bytes());
  auto sections = file.sections();
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  ASSERT_GE(sections->size(), 2u);
  // The writer numbers user sections from 1, and this vector is indexed from 0, so header index
  // text sits at text - 1.
  const auto& t = (*sections)[text - 1];
  EXPECT_EQ(t.index, text);
  EXPECT_EQ(t.name.value(), ".text");
  EXPECT_EQ(t.type, sht_progbits);
  EXPECT_EQ(t.flags, shf_alloc | shf_execinstr);
  EXPECT_EQ(t.size, 8u);
  EXPECT_EQ(t.alignment, 16u);
  // The test treats size and alignment as the header values and data as the exact bytes written.
  // The NOBITS section reports its size of 64 but yields no data.
  EXPECT_EQ(file.section_data(text).value(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto& b = (*sections)[bss - 1];
  EXPECT_EQ(b.type, sht_nobits);
  EXPECT_EQ(b.size, 64u);
  EXPECT_EQ(b.alignment, 32u);
  EXPECT_TRUE(file.section_data(bss).value().empty());
  // The writer always emits .shstrtab as the last header.
  EXPECT_EQ(sections->back().name.value(), ".shstrtab");
}

TEST(ElfFileSections, NameOutsideTheStringTableCannotBeRead) {
  ObjectWriter writer;
  const auto text = writer.text(".text", {0, 0, 0, 0});
  auto bytes = writer.bytes();
  // sh_name is the first word of the section header. 0x7FFF lies past the end of the small
  // .shstrtab, so only the name becomes unreadable while the section itself still loads.
  put32(bytes, header_at(bytes, text), 0x7FFF);  // sh_name
  const auto file = parsed(bytes);
  auto section = file.section(text);
  ASSERT_TRUE(section.has_value());
  EXPECT_FALSE(section->name.has_value());
}

TEST(ElfFileSections, OutOfRangeIndexIsAnError) {
  ObjectWriter writer;
  writer.text(".text", {0, 0, 0, 0});
  const auto file = parsed(writer.bytes());
  // Index 0 is refused as well as indices past the end. Any accessor taking an index fails the
  // same way.
  EXPECT_FALSE(file.section(0).has_value());
  EXPECT_FALSE(file.section(99).has_value());
  EXPECT_FALSE(file.section_data(99).has_value());
  EXPECT_FALSE(file.relocations(99).has_value());
}

class CompressedSection : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CompressedSection, IsInflatedAndSizedByItsContents) {
  Bytes contents(300);
  // i * 7 wraps modulo 256 and gives a varied byte pattern rather than a constant run.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  ObjectWriter writer;
  const auto text = writer.text(".text", contents, 8);
  writer.compress(text, GetParam());
  const auto file = parsed(writer.bytes());
  auto section = file.section(text).value();
  EXPECT_TRUE(section.compressed);
  // Size is expected to be the uncompressed 300 from the compression header, not the stored stream
  // length.
  EXPECT_EQ(section.size, 300u);
  EXPECT_EQ(section.alignment, 8u);
  auto data = file.section_data(text);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(*data, contents);
}

TEST_P(CompressedSection, SizeThatDisagreesWithTheStreamIsAnError) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(64, 0xAB));
  writer.compress(text, GetParam());
  // 63 makes the stream overflow the claimed size, which append_chunk refuses. 65 makes it finish
  // one byte short, which the final size check catches.
  for (const std::uint32_t claimed : {63u, 65u}) {
    auto bytes = writer.bytes();
    // get32 at header offset + 16 reads sh_offset, where the 12-byte compression header starts.
    // ch_size is its second word.
    put32(bytes, get32(bytes, header_at(bytes, text) + 16) + 4, claimed);  // ch_size
    auto data = parsed(bytes).section_data(text);
    EXPECT_FALSE(data.has_value()) << claimed;
  }
}

TEST_P(CompressedSection, CorruptStreamIsAnError) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(64, 0xAB));
  writer.compress(text, GetParam());
  auto bytes = writer.bytes();
  // The compressed stream begins right after the 12-byte compression header. XOR with 0x5A damages
  // its first six bytes.
  const std::size_t stream = get32(bytes, header_at(bytes, text) + 16) + 12;
  for (std::size_t i = 0; i < 6; ++i) bytes[stream + i] ^= 0x5A;
  EXPECT_FALSE(parsed(bytes).section_data(text).has_value());
}

INSTANTIATE_TEST_SUITE_P(Zlib, CompressedSection, ::testing::Values(compress_zlib));
INSTANTIATE_TEST_SUITE_P(Zstd, CompressedSection, ::testing::Values(compress_zstd));

TEST(ElfFileSections, UnknownCompressionTypeIsAnError) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(16, 1));
  writer.compress(text, compress_zlib);
  auto bytes = writer.bytes();
  // ch_type is the first word of the compression header. The value 9 reaches inflate_section's
  // default branch.
  put32(bytes, get32(bytes, header_at(bytes, text) + 16), 9);  // ch_type
  auto data = parsed(bytes).section_data(text);
  ASSERT_FALSE(data.has_value());
  EXPECT_NE(data.error().message.find("compression type 9"), std::string::npos);
}

class SymbolTable : public ::testing::TestWithParam<bool> {};

TEST_P(SymbolTable, ResolvesSectionsIncludingExtendedIndices) {
  ObjectWriter writer;
  // With extended indices the writer stores shn_xindex in ordinary symbols and puts real indices
  // in .symtab_shndx. It also moves the section count and string-table index into section header
  // 0.
  writer.extended_indices = GetParam();
  const auto text = writer.text(".text", Bytes(8, 0));
  const auto data = writer.section(".data", sht_progbits, shf_alloc | shf_write, Bytes(4, 0));
  writer.symbol("file.S", stt_file, stb_local, shn_abs);
  writer.symbol("loop", stt_func, stb_local, static_cast<std::uint32_t>(text), 4);
  writer.symbol("table", stt_object, stb_weak, static_cast<std::uint32_t>(data), 0);
  writer.undefined("elsewhere");
  writer.symbol("common", stt_object, stb_global, shn_common, 16);

  const auto file = parsed(writer.bytes());
  auto sections = file.sections();
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  EXPECT_EQ((*sections)[text - 1].name.value(), ".text");
  auto symbols = file.symbols();
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message;
  ASSERT_EQ(symbols->size(), 5u);
  struct Row {
    const char* name;
    std::uint8_t type, binding;
    std::optional<std::size_t> section;
    std::uint64_t value;
  };
  const Row rows[] = {
      {"file.S", stt_file, stb_local, std::nullopt, 0},   {"loop", stt_func, stb_local, text, 4},
      {"table", stt_object, stb_weak, data, 0},           {"elsewhere", stt_notype, stb_global, std::nullopt, 0},
      {"common", stt_object, stb_global, std::nullopt, 16},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& symbol = (*symbols)[i];
    EXPECT_EQ(symbol.index, i + 1);
    EXPECT_EQ(symbol.name.value(), rows[i].name);
    EXPECT_EQ(symbol.type, rows[i].type) << rows[i].name;
    EXPECT_EQ(symbol.binding, rows[i].binding) << rows[i].name;
    EXPECT_EQ(symbol.section, rows[i].section) << rows[i].name;
    EXPECT_EQ(symbol.value, rows[i].value) << rows[i].name;
  }
  if (GetParam()) {
    // Index 1 is "loop", whose raw st_shndx must read shn_xindex while section still resolves to
    // text.
    EXPECT_EQ((*symbols)[1].shndx, shn_xindex);
  }
}

INSTANTIATE_TEST_SUITE_P(OrdinaryAndExtended, SymbolTable, ::testing::Bool());

TEST(ElfFileSymbols, NameThatIsNotUtf8CannotBeRead) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(4, 0));
  writer.global("ok\xC3\xA9", text);
  // The first name is a valid two-byte sequence. "bad\xC3" ends mid-sequence, and \xC0\xAF is a
  // two-byte form of a value below 0x80, which is_valid_utf8 rejects as overlong.
  writer.global("bad\xC3", text);
  writer.global("overlong\xC0\xAF", text);
  auto symbols = parsed(writer.bytes()).symbols().value();
  EXPECT_EQ(symbols[0].name.value(), "ok\xC3\xA9");
  EXPECT_FALSE(symbols[1].name.has_value());
  EXPECT_FALSE(symbols[2].name.has_value());
}

class Relocations : public ::testing::TestWithParam<bool> {};

TEST_P(Relocations, ReportsEntriesOfTheSectionsThatNameTheTarget) {
  ObjectWriter writer;
  writer.rel = GetParam();
  const auto text = writer.text(".text", Bytes(16, 0));
  const auto data = writer.section(".data", sht_progbits, shf_alloc | shf_write, Bytes(8, 0));
  const auto target = writer.global("target", data);
  // With REL (param true) no addend is stored, so the test expects 0. Type 17 fits the 8-bit type
  // field of ELF32 r_info.
  writer.relocation(text, 4, 8, static_cast<std::uint32_t>(target), GetParam() ? 0 : -4);
  writer.relocation(text, 12, 17, 0, GetParam() ? 0 : 0x40);
  writer.relocation(data, 0, 4, static_cast<std::uint32_t>(target));
  const auto file = parsed(writer.bytes());
  auto relocations = file.relocations(text);
  ASSERT_TRUE(relocations.has_value()) << relocations.error().message;
  ASSERT_EQ(relocations->size(), 2u);
  EXPECT_EQ((*relocations)[0].offset, 4u);
  EXPECT_EQ((*relocations)[0].type, 8u);
  EXPECT_EQ((*relocations)[0].symbol, target);
  EXPECT_EQ((*relocations)[0].addend, GetParam() ? 0 : -4);
  EXPECT_EQ((*relocations)[1].offset, 12u);
  EXPECT_EQ((*relocations)[1].type, 17u);
  EXPECT_EQ((*relocations)[1].symbol, 0u);
  EXPECT_EQ((*relocations)[1].addend, GetParam() ? 0 : 0x40);
  // The relocation against data goes in its own section, so each target sees only its own entries.
  EXPECT_EQ(file.relocations(data).value().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RelaAndRel, Relocations, ::testing::Bool());

TEST(ReaderError, DebugFormQuotesAndEscapes) {
  // The expected result is wrapped in quotes, with the inner quotes and the newline escaped.
  EXPECT_EQ((qor_elf_reader::ReaderError{"bad \"name\"\n"}.debug()), "\"bad \\\"name\\\"\\n\"");
}

}  // namespace
