/*
 * Checks qor_elf::reachable_sections, which starts from the sections defining a list of root
 * symbols and follows relocations across parsed objects to find the sections to keep. Objects are
 * built with ObjectWriter and parsed by parse_all. walk then reduces the returned SectionRefs to
 * sorted (object, section) pairs or the error text, so expectations do not depend on the order of
 * the walk. The tests cover empty roots, relocation chains and cycles, local against global
 * resolution, symbol clashes, missing roots and a bad symbol index.
 */
#include "reachability.hpp"

#include <elf_test_writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace qor_elf_test;
using qor_elf::ParsedObject;
using qor_elf::SectionRef;

// Parses the writers in order, so object index i in the result is writers[i]; a parse failure is
// reported through EXPECT_TRUE.
std::vector<ParsedObject> parse_all(const std::vector<ObjectWriter>& writers) {
  std::vector<ParsedObject> objects;
  for (const auto& writer : writers) {
    auto object = ParsedObject::parse(writer.bytes());
    EXPECT_TRUE(object.has_value()) << object.error().display();
    objects.push_back(std::move(*object));
  }
  return objects;
}

// The reachable set as sorted (object, section) pairs, or the error message.
struct Walk {
  std::vector<std::pair<std::size_t, std::size_t>> sections;
  std::string error;
};

// On failure only the message is kept and sections stays empty.
Walk walk(const std::vector<ObjectWriter>& writers, std::vector<std::string> roots) {
  auto objects = parse_all(writers);
  auto found = qor_elf::reachable_sections(objects, roots);
  if (!found) return Walk{{}, found.error().message()};
  Walk result;
  for (const SectionRef& ref : *found) result.sections.emplace_back(ref.object_index, ref.section_index);
  // Sorting makes the comparison independent of the order in which reachable_sections returns
  // sections.
  std::sort(result.sections.begin(), result.sections.end());
  return result;
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(ReachableSections, EmptyRootListKeepsNothing) {
  ObjectWriter writer;
  writer.global("start", writer.text(".text", Bytes(4, 0)));
  // With no roots nothing is kept, not even a section defining a global.
  EXPECT_EQ(walk({writer}, {}).sections, Pairs{});
}

TEST(ReachableSections, FollowsRelocationsFromTheRoots) {
  // Object 0: .text (1) calls a local label in .text.helper (2) through the
  // section symbol; .text.helper and .text.cycle (3) refer to each other;
  // .text.unused (4) defines an unreferenced global; .data (5) is kept by a
  // second root only.
  ObjectWriter first;
  const auto text = first.text(".text", Bytes(8, 0));
  const auto helper = first.text(".text.helper", Bytes(8, 0));
  const auto cycle = first.text(".text.cycle", Bytes(8, 0));
  const auto unused = first.text(".text.unused", Bytes(8, 0));
  const auto data = first.section(".data", sht_progbits, shf_alloc | shf_write, Bytes(4, 0));
  first.global("start", text);
  first.global("unused", unused);
  first.global("table", data);
  const auto helper_symbol = first.section_symbol(helper);
  const auto cycle_label = first.symbol("cycle_label", stt_func, stb_local, static_cast<std::uint32_t>(cycle));
  const auto kernel = first.undefined("kernel");
  const auto external = first.undefined("external_only");
  first.relocation(text, 0, 8, static_cast<std::uint32_t>(helper_symbol), 4);
  first.relocation(helper, 0, 8, static_cast<std::uint32_t>(cycle_label));
  first.relocation(cycle, 0, 8, static_cast<std::uint32_t>(helper_symbol));
  // The undefined "kernel" resolves to the global definition in the second object, which keeps
  // .text.kernel there.
  first.relocation(cycle, 4, 4, static_cast<std::uint32_t>(kernel));
  first.relocation(cycle, 4, 4, static_cast<std::uint32_t>(external));  // nobody defines it: not an error here
  first.relocation(cycle, 0, 17, 0);                                      // an absolute target keeps nothing

  // Object 1: the kernel, reached through the undefined reference.
  ObjectWriter second;
  const auto kernel_text = second.text(".text.kernel", Bytes(4, 0));
  second.text(".text.unreached", Bytes(4, 0));
  second.global("kernel", kernel_text);

  // Trace: .text reaches .text.helper through its section symbol, .text.helper reaches .text.cycle
  // through cycle_label, and the reference back to .text.helper ends the cycle. .text.cycle's use
  // of "kernel" adds object 1's .text.kernel, while .text.unused, .data and .text.unreached stay
  // out.
  EXPECT_EQ(walk({first, second}, {"start"}).sections, (Pairs{{0, text}, {0, helper}, {0, cycle}, {1, kernel_text}}));
  // Adding the root "table" keeps .data as well and changes nothing else.
  EXPECT_EQ(walk({first, second}, {"start", "table"}).sections,
            (Pairs{{0, text}, {0, helper}, {0, cycle}, {0, data}, {1, kernel_text}}));
}

TEST(ReachableSections, ASymbolWithASectionKeepsItsOwnSectionWhateverItsBinding) {
  // Object 1 refers to its own local "shared", although object 0 defines
  // "shared" globally: the local definition's section is the one kept.
  ObjectWriter first;
  const auto first_text = first.text(".text", Bytes(4, 0));
  first.global("shared", first_text);
  ObjectWriter second;
  const auto entry = second.text(".text", Bytes(4, 0));
  const auto local = second.text(".text.local", Bytes(4, 0));
  second.global("start", entry);
  const auto shared = second.symbol("shared", stt_func, stb_local, static_cast<std::uint32_t>(local));
  second.relocation(entry, 0, 4, static_cast<std::uint32_t>(shared));
  // Only object 1's sections are kept; object 0's global "shared" is not pulled in.
  EXPECT_EQ(walk({first, second}, {"start"}).sections, (Pairs{{1, entry}, {1, local}}));
}

TEST(ReachableSections, RefusesClashesAndMissingRoots) {
  ObjectWriter weak;
  weak.symbol("twice", stt_func, stb_weak, static_cast<std::uint32_t>(weak.text(".text", Bytes(4, 0))));
  ObjectWriter strong;
  const auto strong_text = strong.text(".text", Bytes(4, 0));
  strong.global("twice", strong_text);
  strong.global("start", strong_text);
  strong.symbol("only_local", stt_func, stb_local, static_cast<std::uint32_t>(strong_text));
  ObjectWriter both_in_one;
  const auto one_text = both_in_one.text(".text", Bytes(4, 0));
  both_in_one.global("again", one_text);
  // A second global "again" in the same object is enough for a clash.
  both_in_one.global("again", one_text, 2);

  const struct {
    const char* name;
    std::vector<ObjectWriter> objects;
    std::vector<std::string> roots;
    const char* message;
  } cases[] = {
      {"weak and global in two objects", {weak, strong}, {"start"}, "duplicate symbol twice"},
      // The clash is found while the map is built, before any root.
      {"clash before a missing root", {weak, strong}, {"absent"}, "duplicate symbol twice"},
      {"two globals in one object", {both_in_one}, {"again"}, "duplicate symbol again"},
      {"root defined only locally", {strong}, {"start", "only_local"}, "missing retained symbol only_local"},
      {"root defined nowhere", {strong}, {"start", "nowhere", "also_nowhere"}, "missing retained symbol nowhere"},
  };
  // Each case expects the first error. A weak and a global definition clash just like two globals,
  // a clash is reported even when a root is missing, a root defined only locally counts as
  // missing, and of several missing roots the first named is reported.
  for (const auto& c : cases) EXPECT_EQ(walk(c.objects, c.roots).error, c.message) << c.name;
}

TEST(ReachableSections, RelocationAgainstAMissingSymbolIndexIsAReaderError) {
  ObjectWriter writer;
  const auto text = writer.text(".text", Bytes(4, 0));
  writer.global("start", text);
  writer.relocation(text, 0, 4, 42);
  auto objects = parse_all({writer});
  const std::vector<std::string> roots{"start"};
  auto found = qor_elf::reachable_sections(objects, roots);
  ASSERT_FALSE(found.has_value());
  // Symbol index 42 lies past the symbol table; the walk reports this as an Object error from the
  // reader, not a Link error.
  EXPECT_EQ(found.error().kind(), qor_elf::ElfError::Kind::Object);
}

}  // namespace
