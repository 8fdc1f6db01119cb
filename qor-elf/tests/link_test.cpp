/*
 * Tests the linker end to end. Each case builds ELF objects in memory with ObjectWriter and links
 * them through qor_elf::link at the tile base 0x4C010. It then checks the image bytes, the symbol
 * addresses, the entry, the logged events or the exact Link message of a refusal. Sections are
 * placed in input order, starting from the entry and the retained symbols, so sections nothing
 * reaches add nothing. The last tests check two things: a section header larger than its file must
 * fail as an object error under a capped address space, and align and align_image_offset must
 * round as shown.
 */
#include <qor/elf/link.hpp>
#include <qor/log_capture.hpp>

#include "placement.hpp"

#include <elf_test_writer.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace qor_elf_test;
using qor_elf::LinkedImage;
using qor_elf::LinkOptions;

// This is the tile address every image here starts at; as a decimal it is 311312, the number the
// log shows for start.
constexpr std::uint32_t base = 0x4C010;

// Each writer is serialised in turn, and that order is the input order in which sections are
// placed.
qor_elf::ElfResult<LinkedImage> link_objects(const std::vector<ObjectWriter>& writers, LinkOptions options) {
  std::vector<Bytes> objects;
  for (const auto& writer : writers) objects.push_back(writer.bytes());
  return qor_elf::link(objects, options);
}

LinkOptions options_for(std::string entry, std::vector<std::string> retained = {}) {
  return LinkOptions{base, std::move(entry), std::move(retained), {}};
}

Bytes words(std::initializer_list<std::uint32_t> list) {
  Bytes out;
  for (auto word : list) push32(out, word);
  return out;
}

// The static runtime's default build as the SDK assembles it: one .text of
// 0x68 bytes, five global routines, three local setzi labels, and its branch
// and setzi relocations against the section symbol.
ObjectWriter static_runtime() {
  ObjectWriter writer;
  const auto text = writer.text(
      ".text", words({0x19E00000, 0x19D00000, 0x19C00000, 0x19000000, 0x43000000, 0x21CC0001, 0x43700000,
                      0x30400000, 0x0131F000, 0x0221F000, 0x21330004, 0x21220004, 0x2144FFFF, 0x31400000,
                      0x43A00000, 0x31200000, 0x212F0001, 0x19A00000, 0x21030000, 0x43000000, 0x2122FFFF,
                      0x31200000, 0x43900000, 0x211F0001, 0x02E1F000, 0x3F000003}));
  // Neither the file symbol nor the section symbol is in the expected symbol map, which lists only
  // named routines and labels.
  writer.symbol("static_runtime.S", stt_file, stb_local, shn_abs);
  const auto section = static_cast<std::uint32_t>(writer.section_symbol(text));
  const auto t = static_cast<std::uint32_t>(text);
  writer.symbol("qor_stack_static_completion_address", stt_func, stb_local, t, 0x00);
  writer.symbol("qor_stack_static_worker_sync_base", stt_func, stb_local, t, 0x04);
  writer.symbol("qor_stack_static_program_address", stt_func, stb_local, t, 0x0C);
  writer.global("qor_stack_static_start", text, 0x00);
  writer.global("qor_stack_static_worker_barrier", text, 0x14);
  writer.global("qor_stack_static_copy_u32", text, 0x1C);
  writer.global("qor_stack_static_repeat_call", text, 0x3C);
  writer.global("qor_stack_static_complete", text, 0x5C);
  // Every relocation here names the section symbol, so it is the addend that picks a place within
  // .text.
  writer.relocation(text, 0x1C, 8, section, 0x38);
  writer.relocation(text, 0x34, 8, section, 0x20);
  writer.relocation(text, 0x3C, 8, section, 0x44);
  writer.relocation(text, 0x44, 3, section, 0x50);
  writer.relocation(text, 0x54, 8, section, 0x44);
  return writer;
}

// A kernel of five words (0x14 bytes) in its own .text.add_u32 section.
ObjectWriter add_kernel() {
  ObjectWriter writer;
  const auto text =
      writer.text(".text.add_u32", words({0x0135F000, 0x0146F000, 0x20556000, 0x0225F000, 0x43A00000}));
  writer.global("qor_stack_add_u32", text);
  return writer;
}

std::uint32_t word_at(const Bytes& image, std::size_t offset) { return get32(image, offset); }

TEST(Link, StaticRuntimeAloneLinksToItsKnownWords) {
  auto image = link_objects({static_runtime()}, options_for("qor_stack_static_start"));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->base, base);
  // start is at offset 0, so the entry is the base itself.
  EXPECT_EQ(image->entry, 0x4C010u);
  EXPECT_EQ(image->bytes.size(), 0x68u);
  // These are the fields at the offsets the runtime's five relocations name, checked after
  // patching.
  EXPECT_EQ(word_at(image->bytes, 0x1C), 0x30413012u);
  EXPECT_EQ(word_at(image->bytes, 0x34), 0x3141300Cu);
  EXPECT_EQ(word_at(image->bytes, 0x3C), 0x31213015u);
  EXPECT_EQ(word_at(image->bytes, 0x54), 0x31213015u);
  EXPECT_EQ(word_at(image->bytes, 0x44), 0x19A4C060u);
  // Local labels are listed along with the globals, each at the base plus its offset; for example,
  // program_address at 0x0C is 0x4C01C.
  const std::map<std::string, std::uint32_t> expected{
      {"qor_stack_static_complete", 0x4C06C},           {"qor_stack_static_completion_address", 0x4C010},
      {"qor_stack_static_copy_u32", 0x4C02C},           {"qor_stack_static_program_address", 0x4C01C},
      {"qor_stack_static_repeat_call", 0x4C04C},        {"qor_stack_static_start", 0x4C010},
      {"qor_stack_static_worker_barrier", 0x4C024},     {"qor_stack_static_worker_sync_base", 0x4C014},
  };
  EXPECT_EQ(image->symbols, expected);
}

TEST(Link, KernelFollowsTheRuntimeAndUnreachedKernelsContributeNothing) {
  ObjectWriter unused;
  unused.global("qor_stack_unused", unused.text(".text.unused", Bytes(64, 0xEE)));
  auto image = link_objects({static_runtime(), unused, add_kernel()},
                            options_for("qor_stack_static_start", {"qor_stack_add_u32"}));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // The unused object lies between the two in input order but is not reached, so the kernel
  // directly follows the runtime: 0x4C010 + 0x68 = 0x4C078, and the image is 0x68 + 0x14 = 0x7C
  // bytes.
  EXPECT_EQ(image->bytes.size(), 0x7Cu);
  EXPECT_EQ(image->symbols.at("qor_stack_add_u32"), 0x4C078u);
  EXPECT_EQ(word_at(image->bytes, 0x68), 0x0135F000u);
  EXPECT_FALSE(image->symbols.contains("qor_stack_unused"));
}

TEST(Link, LogsItsEventsInOrder) {
  auto& capture = qor_log::captured_events();
  // The capture is shared, so it is cleared first; exactly four events must then come from this
  // one link.
  capture.clear();
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(8, 0));
  writer.global("start", text);
  writer.global("b", text, 4);
  ASSERT_TRUE(link_objects({writer}, options_for("start")).has_value());
  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "linking tile image");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("objects")), 1u);
  // The base and the entry address are logged as lower-case hex text, and the symbol map as
  // decimal numbers: b, at 0x4C014, shows as 311316.
  EXPECT_EQ(std::get<std::string>(*events[0].field("base")), "0x4c010");
  EXPECT_EQ(std::get<std::string>(*events[0].field("entry")), "start");
  EXPECT_EQ(events[1].message, "retained reachable sections");
  EXPECT_EQ(events[1].level, qor_log::Level::debug);
  EXPECT_EQ(std::get<std::uint64_t>(*events[1].field("sections")), 1u);
  EXPECT_EQ(events[2].message, "resolved linked symbols");
  EXPECT_EQ(std::get<qor_log::Display>(*events[2].field("symbols")).text, "{\"b\": 311316, \"start\": 311312}");
  EXPECT_EQ(events[3].message, "tile image linked");
  EXPECT_EQ(events[3].level, qor_log::Level::info);
  EXPECT_EQ(std::get<std::uint64_t>(*events[3].field("bytes")), 8u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[3].field("symbols")), 2u);
  EXPECT_EQ(std::get<std::string>(*events[3].field("entry")), "0x4c010");
}

// One alignment for the entry section, with the image offset expected for each of the three
// sections and the image length.
struct Placement {
  const char* name;
  std::uint32_t first_alignment;
  std::size_t text_offset;
  std::size_t data_offset;
  std::size_t bss_offset;
  std::size_t image_length;
};

// The entry section first, then a 4-byte data section aligned to 8 and a
// 12-byte .bss aligned to 16; alignment applies to tile addresses.
TEST(Link, PlacesSectionsAtAlignedAddressesInInputOrder) {
  // With alignment 32 the text moves from 0x4C010 to 0x4C020 (offset 0x10), data from 0x4C024 to
  // 0x4C028 (0x18) and .bss from 0x4C02C to 0x4C030 (0x20), and the image ends 12 bytes later at
  // 0x2C. With 16 or less the base is already aligned, so each offset is 0x10 smaller.
  const Placement cases[] = {
      {"aligned 16", 16, 0x00, 0x08, 0x10, 0x1C},
      {"aligned 32", 32, 0x10, 0x18, 0x20, 0x2C},
      {"aligned 0 counts as 1", 0, 0x00, 0x08, 0x10, 0x1C},
      {"aligned 1", 1, 0x00, 0x08, 0x10, 0x1C},
  };
  for (const auto& c : cases) {
    ObjectWriter writer;
    const auto text = writer.text(".text", Bytes(4, 0xAA), c.first_alignment);
    const auto data = writer.section(".data", sht_progbits, shf_alloc | shf_write, Bytes{1, 2, 3, 4}, 8);
    const auto bss = writer.nobits(".bss", 12, 16);
    writer.global("start", text);
    writer.global("data", data);
    writer.global("bss", bss);
    // data and bss must be retained, since start alone would not reach their sections.
    auto image = link_objects({writer}, options_for("start", {"data", "bss"}));
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().display();
    EXPECT_EQ(image->symbols.at("start"), base + c.text_offset) << c.name;
    EXPECT_EQ(image->symbols.at("data"), base + c.data_offset) << c.name;
    EXPECT_EQ(image->symbols.at("bss"), base + c.bss_offset) << c.name;
    ASSERT_EQ(image->bytes.size(), c.image_length) << c.name;
    // Skipped bytes and the .bss stay zero.
    Bytes expected(c.image_length, 0);
    std::fill_n(expected.begin() + c.text_offset, 4, 0xAA);
    std::copy_n(Bytes{1, 2, 3, 4}.begin(), 4, expected.begin() + c.data_offset);
    EXPECT_EQ(image->bytes, expected) << c.name;
  }
}

TEST(Link, PlacesOnlyPlaceableNonEmptySections) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(4, 0x11));
  const auto comment = writer.section(".comment", sht_progbits, 0, Bytes(4, 0x22));
  const auto tdata = writer.section(".tdata", sht_progbits, shf_alloc | shf_write | shf_tls, Bytes(4, 0x33));
  const auto tcode = writer.section(".tcode", sht_progbits, shf_alloc | shf_execinstr | shf_tls, Bytes(4, 0x44));
  const auto tbss = writer.nobits(".tbss", 4, 4, shf_alloc | shf_write | shf_tls);
  const auto unallocated_bss = writer.nobits(".noalloc.bss", 4, 4, shf_write);
  const auto empty = writer.text(".text.empty", {});
  writer.global("start", text);
  for (auto [name, section] : std::initializer_list<std::pair<const char*, std::size_t>>{
           {"comment", comment}, {"tdata", tdata}, {"tcode", tcode}, {"tbss", tbss},
           {"unallocated_bss", unallocated_bss}, {"empty", empty}}) {
    writer.global(name, section);
  }
  // A relocation in the non-allocated section is never applied (it would fail).
  writer.relocation(comment, 0, 255, 1);
  auto image = link_objects({writer},
                            options_for("start", {"comment", "tdata", "tcode", "tbss", "unallocated_bss", "empty"}));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // Only .text, then .tcode and the four zero bytes of .noalloc.bss are placed. The non-allocated
  // .comment, the TLS .tdata and .tbss and the empty section add no bytes, and their symbols are
  // missing from the map although they were retained.
  EXPECT_EQ(image->bytes, (Bytes{0x11, 0x11, 0x11, 0x11, 0x44, 0x44, 0x44, 0x44, 0, 0, 0, 0}));
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{
                                {"start", base}, {"tcode", base + 4}, {"unallocated_bss", base + 8}}));
}

TEST(Link, ExternalsReplaceDefinitionsButOwnReferencesKeepTheirDefinition) {
  // Object 0 defines "helper" and calls it; object 1 calls it undefined.
  ObjectWriter defining;
  const auto text = defining.text(".text", Bytes(8, 0));
  defining.global("start", text);
  const auto helper = defining.global("helper", text, 4);
  defining.relocation(text, 0, 4, static_cast<std::uint32_t>(helper));
  ObjectWriter calling;
  const auto caller = calling.text(".text.caller", Bytes(8, 0));
  calling.global("caller", caller);
  calling.relocation(caller, 0, 4, static_cast<std::uint32_t>(calling.undefined("helper")));
  calling.relocation(caller, 4, 4, static_cast<std::uint32_t>(calling.undefined("device_word")));

  // helper is both defined in object 0 and given as an external. Object 1's undefined reference
  // takes the external 0x60000, object 0's own relocation at offset 0 keeps base + 4, and the map
  // reports the external value.
  auto options = options_for("start", {"caller"});
  options.externals = {{"helper", 0x60000}, {"device_word", 0x58000}};
  auto image = link_objects({defining, calling}, options);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(word_at(image->bytes, 0), base + 4);
  EXPECT_EQ(word_at(image->bytes, 8), 0x60000u);
  EXPECT_EQ(word_at(image->bytes, 12), 0x58000u);
  EXPECT_EQ(image->symbols.at("helper"), 0x60000u);
  EXPECT_EQ(image->symbols.at("device_word"), 0x58000u);

  // An external of the entry's name is the entry.
  options.externals = {{"start", 0x70000}, {"helper", 0x60000}, {"device_word", 0x58000}};
  EXPECT_EQ(link_objects({defining, calling}, options).value().entry, 0x70000u);
}

TEST(Link, UndefinedReferenceResolvesToAnotherObjectsPlacedLocalSymbol) {
  ObjectWriter first;
  const auto text = first.text(".text", Bytes(4, 0));
  first.global("start", text);
  first.relocation(text, 0, 4, static_cast<std::uint32_t>(first.undefined("label")));
  ObjectWriter second;
  const auto data = second.section(".data", sht_progbits, shf_alloc, Bytes(4, 0));
  second.global("keep", data);
  second.symbol("label", stt_object, stb_local, static_cast<std::uint32_t>(data), 0);
  auto image = link_objects({first, second}, options_for("start", {"keep"}));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // first's .text is 4 bytes, so second's .data, which holds the local label, is placed at base +
  // 4, and the undefined reference resolves there.
  EXPECT_EQ(word_at(image->bytes, 0), base + 4);
}

TEST(Link, RelOnlyCountsTheExplicitAddend) {
  ObjectWriter writer;
  writer.rel = true;
  const auto text = writer.text(".text", words({0x11223344, 0xFFF00000}));
  const auto start = writer.global("start", text);
  writer.relocation(text, 0, 4, static_cast<std::uint32_t>(start));
  writer.relocation(text, 4, 3, static_cast<std::uint32_t>(start));
  // The words already in .text are not taken as addends. The type-4 field becomes exactly the
  // base, with the 0x11223344 that stood there dropped. The type-3 field keeps its 0xFFF00000 bits
  // and takes the base in the rest, giving 0xFFF4C010.
  auto image = link_objects({writer}, options_for("start"));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(word_at(image->bytes, 0), base);
  EXPECT_EQ(word_at(image->bytes, 4), 0xFFF00000u | base);
}

class StoredForm : public ::testing::TestWithParam<int> {};

// Compressed sections (zlib, zstd) and extended section indices link like
// the plain form.
TEST_P(StoredForm, LinksLikeThePlainForm) {
  auto writer = static_runtime();
  if (GetParam() == 1) writer.compress(1, compress_zlib);
  if (GetParam() == 2) writer.compress(1, compress_zstd);
  if (GetParam() == 3) writer.extended_indices = true;
  // The reference link uses a fresh runtime, so the compression or index form applied to writer
  // cannot change it.
  auto plain = link_objects({static_runtime()}, options_for("qor_stack_static_start"));
  auto stored = link_objects({writer}, options_for("qor_stack_static_start"));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(stored->bytes, plain.value().bytes);
  EXPECT_EQ(stored->symbols, plain.value().symbols);
}

INSTANTIATE_TEST_SUITE_P(CompressedAndExtended, StoredForm, ::testing::Values(1, 2, 3));

// A refusal case: the objects, the options and the exact Link message expected.
struct Refusal {
  const char* name;
  std::vector<ObjectWriter> objects;
  LinkOptions options;
  const char* message;
};

// Every refusal starts from an 8-byte .text, aligned as asked, with start at offset 0. extra adds
// the case's own sections, symbols or relocations and receives both indices.
ObjectWriter with_start(const std::function<void(ObjectWriter&, std::size_t text, std::size_t start)>& extra,
                        std::uint32_t alignment = 4) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(8, 0), alignment);
  const auto start = writer.global("start", text);
  extra(writer, text, start);
  return writer;
}

TEST(Link, RefusesWithTheLinkMessages) {
  auto nothing = [](ObjectWriter&, std::size_t, std::size_t) {};
  LinkOptions high_base = options_for("start");
  // With the base at 0xFFFFFFF8, the 8-byte .text ends exactly at 2^32, so any section placed
  // after it lies past 32 bits.
  high_base.image_base = 0xFFFFFFF8;
  std::vector<Refusal> cases;
  cases.push_back({"alignment 12", {with_start(nothing, 12)}, options_for("start"),
                   "non-power-of-two section alignment"});
  cases.push_back({"address past 32 bits",
                   {with_start([](ObjectWriter& w, std::size_t, std::size_t) {
                     w.global("late", w.text(".text.late", Bytes(4, 0), 16));
                   })},
                   [&] {
                     auto o = high_base;
                     o.retained_symbols = {"late"};
                     return o;
                   }(),
                   "image address overflow"});
  cases.push_back({"symbol address past 32 bits",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     // The label's address, 0x4C010 + 0xFFFFFFF0, does not fit in 32 bits.
                     w.symbol("far", stt_func, stb_local, static_cast<std::uint32_t>(text), 0xFFFFFFF0);
                   })},
                   options_for("start"), "symbol address overflow"});
  {
    ObjectWriter a = with_start(nothing);
    ObjectWriter c = with_start([](ObjectWriter& w, std::size_t text, std::size_t) {
      w.symbol("loop", stt_notype, stb_local, static_cast<std::uint32_t>(text));
    });
    ObjectWriter d;
    const auto d_text = d.text(".text.d", Bytes(4, 0));
    d.global("d", d_text);
    d.symbol("loop", stt_notype, stb_local, static_cast<std::uint32_t>(d_text));
    // Local labels clash too: c and d each define a local loop in a placed section, and d is
    // retained, so both definitions count.
    cases.push_back({"local label in two objects", {c, d}, options_for("start", {"d"}), "duplicate symbol loop"});
    cases.push_back({"global clash", {a, with_start(nothing)}, options_for("start"), "duplicate symbol start"});
  }
  cases.push_back({"undefined symbol",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     w.relocation(text, 0, 4, static_cast<std::uint32_t>(w.undefined("nowhere")));
                   })},
                   options_for("start"), "undefined symbol nowhere"});
  cases.push_back({"absolute symbol",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     const auto abs = w.symbol("abs", stt_notype, stb_local, shn_abs, 0x1000);
                     w.relocation(text, 0, 4, static_cast<std::uint32_t>(abs));
                   })},
                   options_for("start"), "absolute symbol unsupported"});
  cases.push_back({"symbol in an empty section",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     const auto empty = w.text(".text.empty", {});
                     const auto label = w.symbol("label", stt_func, stb_local, static_cast<std::uint32_t>(empty));
                     w.relocation(text, 0, 4, static_cast<std::uint32_t>(label));
                   })},
                   options_for("start"), "symbol refers to discarded section"});
  cases.push_back({"absolute target",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t) { w.relocation(text, 0, 4, 0); })},
                   options_for("start"), "unsupported relocation target Absolute"});
  cases.push_back({"negative value",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t start) {
                     // start is at 0x4C010, so this addend makes the value -1.
                     w.relocation(text, 0, 4, static_cast<std::uint32_t>(start), -0x4C011);
                   })},
                   options_for("start"), "negative relocation value"});
  cases.push_back({"relocation encoding",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t start) {
                     // Type 1 cannot hold 0x4C010, the value start gives it; type 12 in the next
                     // case is no known type at all.
                     w.relocation(text, 0, 1, static_cast<std::uint32_t>(start));
                   })},
                   options_for("start"), "unrepresentable relocation type 1 value 0x4c010"});
  cases.push_back({"refused type",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t start) {
                     w.relocation(text, 0, 12, static_cast<std::uint32_t>(start));
                   })},
                   options_for("start"), "unknown Kestrane relocation 12"});
  cases.push_back({"relocation past the section's image",
                   {with_start([](ObjectWriter& w, std::size_t text, std::size_t start) {
                     // A 4-byte field at offset 6 would end at 10, past the 8 bytes of .text.
                     w.relocation(text, 6, 4, static_cast<std::uint32_t>(start));
                   })},
                   options_for("start"), "relocation outside section"});
  cases.push_back({"entry in an empty section",
                   {[] {
                     ObjectWriter w;
                     w.global("start", w.text(".text", {}));
                     w.global("other", w.text(".text.other", Bytes(4, 0)));
                     return w;
                   }()},
                   options_for("start", {"other"}), "missing entry symbol start"});
  cases.push_back({"image end past 32 bits",
                   {with_start([](ObjectWriter& w, std::size_t, std::size_t) {
                     // Placed after the 8-byte .text, a .bss of 0xFFFFFFF0 bytes would end past
                     // 2^32; it takes no file bytes but does count in the image.
                     w.global("huge", w.nobits(".bss", 0xFFFFFFF0));
                   })},
                   options_for("start", {"huge"}), "image size overflow"});
  // The linker leaves the class to the object check, so a 64-bit object
  // reaches the limits that 32-bit fields cannot.
  const auto elf64_start = [](const std::function<void(ObjectWriter&, std::size_t, std::size_t)>& extra) {
    ObjectWriter w;
    w.elf64 = true;
    const auto text = w.text(".text", Bytes(8, 0));
    const auto start = w.global("start", text);
    extra(w, text, start);
    return w;
  };
  // These cases carry a size, a symbol value, an addend or an offset that only 64-bit fields can
  // hold, and each must still be refused with its own overflow message.
  cases.push_back({"64-bit section size",
                   {elf64_start([](ObjectWriter& w, std::size_t, std::size_t) {
                     w.global("huge", w.nobits(".bss", std::uint64_t{1} << 40));
                   })},
                   options_for("start", {"huge"}), "image size overflow"});
  cases.push_back({"64-bit symbol value",
                   {elf64_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     w.symbol("wrapped", stt_func, stb_local, static_cast<std::uint32_t>(text), ~std::uint64_t{0});
                   })},
                   options_for("start"), "symbol address overflow"});
  cases.push_back({"64-bit addend",
                   {elf64_start([](ObjectWriter& w, std::size_t text, std::size_t start) {
                     w.relocation(text, 0, 5, static_cast<std::uint32_t>(start), INT64_MAX);
                   })},
                   options_for("start"), "relocation value overflow"});
  cases.push_back({"64-bit relocated symbol value",
                   {elf64_start([](ObjectWriter& w, std::size_t text, std::size_t) {
                     // A section symbol is no definition, so only the relocation meets its value.
                     const auto far = w.symbol("", stt_section, stb_local, static_cast<std::uint32_t>(text),
                                               std::uint64_t{INT64_MAX});
                     w.relocation(text, 0, 5, static_cast<std::uint32_t>(far));
                   })},
                   options_for("start"), "relocation value overflow"});
  cases.push_back({"64-bit relocation offset",
                   {elf64_start([](ObjectWriter& w, std::size_t, std::size_t start) {
                     const auto later = w.text(".text.later", Bytes(4, 0));
                     w.global("later", later);
                     // An offset of all ones cannot be added to the section's place.
                     w.relocation(later, ~std::uint64_t{0}, 4, static_cast<std::uint32_t>(start));
                   })},
                   options_for("start", {"later"}), "relocation offset overflow"});
  cases.push_back({"missing retained symbol", {with_start(nothing)}, options_for("start", {"gone"}),
                   "missing retained symbol gone"});
  // The entry name is a root like the retained ones, so a missing entry is reported as a missing
  // retained symbol.
  cases.push_back({"missing entry root", {with_start(nothing)}, options_for("begin"), "missing retained symbol begin"});

  // Each case must fail as a Link error with exactly its message; failing for another reason does
  // not pass.
  for (const auto& c : cases) {
    auto image = link_objects(c.objects, c.options);
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_EQ(image.error().kind(), qor_elf::ElfError::Kind::Link) << c.name;
    EXPECT_EQ(image.error().message(), c.message) << c.name;
  }
}

TEST(Link, UnreadableObjectIsAReaderError) {
  // Only the ELF magic, with no header after it: the reader refuses it, so the kind is Object
  // rather than Link.
  const std::vector<Bytes> objects{Bytes{0x7F, 'E', 'L', 'F'}};
  auto image = qor_elf::link(objects, options_for("start"));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind(), qor_elf::ElfError::Kind::Object);
}

// Links with the address space capped a little above what the process
// already maps: 0 when the link fails with a reader error.
int link_in_capped_address_space(const std::vector<Bytes>& objects) {
  std::size_t mapped_pages = 0;
  // The first field of /proc/self/statm is the program's size in pages, and the cap adds 256 MiB
  // to it, far below the 3.75 GiB the patched header claims.
  std::ifstream("/proc/self/statm") >> mapped_pages;
  const rlim_t cap = mapped_pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const rlimit limit{cap, cap};
  // Exit code 2 means the limit could not be set, and 1 means any outcome other than an object
  // error.
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  auto image = qor_elf::link(objects, options_for("start"));
  return !image.has_value() && image.error().kind() == qor_elf::ElfError::Kind::Object ? 0 : 1;
}

// A .text header claiming 3.75 GiB in a file of a few hundred bytes is a
// reader error, reported without first allocating an image of that length.
TEST(Link, SectionLargerThanItsFileFailsBeforeTheImageIsAllocated) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(8, 0));
  writer.global("start", text);
  Bytes object = writer.bytes();
  // This overwrites sh_size in the .text header: e_shoff is at byte 32 of an ELF32 header, each
  // section header is 40 bytes, and sh_size lies at byte 20 within it.
  put32(object, get32(object, 32) + 40 * text + 20, 0xF0000000);
  // The limit is set in the death test's child process, so it does not constrain the other tests.
  EXPECT_EXIT(std::exit(link_in_capped_address_space({object})), ::testing::ExitedWithCode(0), "");
}

TEST(Alignment, RoundsUpToPowersOfTwoOnly) {
  EXPECT_EQ(qor_elf::align(0x4C011, 16).value(), 0x4C020u);
  EXPECT_EQ(qor_elf::align(0x4C010, 16).value(), 0x4C010u);
  // align refuses 0 outright, whereas a section header aligned 0 is placed as if aligned 1 in the
  // placement test.
  EXPECT_EQ(qor_elf::align(5, 0).error().message(), "non-power-of-two section alignment");
  EXPECT_EQ(qor_elf::align(5, 12).error().message(), "non-power-of-two section alignment");
  // SIZE_MAX - 2 rounded up to a multiple of 8 would be 2^64, one past SIZE_MAX.
  EXPECT_EQ(qor_elf::align(SIZE_MAX - 2, 8).error().message(), "alignment overflow");
  // 0x4C010 + 0 rounds to 0x4C020 at 32, an offset of 0x10 from the base; 0x4C010 + 4 = 0x4C014
  // rounds to 0x4C018 at 8, an offset of 8. The alignment applies to the tile address, not to the
  // offset.
  EXPECT_EQ(qor_elf::align_image_offset(0x4C010, 0, 32).value(), 0x10u);
  EXPECT_EQ(qor_elf::align_image_offset(0x4C010, 4, 8).value(), 8u);
}

}  // namespace
