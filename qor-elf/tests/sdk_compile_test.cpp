// The device sources compiled by the SDK tools through Toolchain::compile,
// then checked and linked: the object summary and the linked words of the
// static runtime are known in advance, and every stored form the compiler
// can write (compressed sections, extended indices, REL relocations) must
// link to the same image.
#include <qor/elf/link.hpp>
#include <qor/elf/toolchain.hpp>

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using qor_elf::Toolchain;

// Device sources come from a directory fixed at build time through a compile definition, so every
// test reads the same files.
const fs::path device_dir = QOR_ELF_TEST_DEVICE_DIR;

// scratch_dir wipes and recreates the directory, so each distinct name gives a compile its own
// empty output directory.
fs::path work_dir(const std::string& name) { return qor_elf_test::scratch_dir(name); }

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Assembles four bytes least significant first: bytes 12 30 41 30 at the offset give 0x30413012.
// The offset must leave four bytes in range, since there is no bounds check.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Compiles one device source with the SDK tools into a fresh directory named after `name` and
// returns the object's bytes. A failed compile is recorded with EXPECT rather than ASSERT so a
// value can still be returned; the empty vector then makes the caller's link fail as well.
std::vector<std::uint8_t> compile(const std::string& source, const std::string& name,
                                  const std::vector<std::string>& flags) {
  auto artifact = Toolchain::from_sdk(QOR_ELF_TEST_SDK_ROOT).compile(device_dir / source, work_dir(name), name, flags);
  EXPECT_TRUE(artifact.has_value()) << artifact.error().display();
  return artifact ? read_bytes(artifact->object) : std::vector<std::uint8_t>{};
}

// The options the runtime tests link with: the address the linked image reports as its entry, the
// start symbol, and four runtime symbols to keep.
qor_elf::LinkOptions runtime_options() {
  return qor_elf::LinkOptions{0x4C010,
                              "qor_stack_static_start",
                              {"qor_stack_static_worker_barrier", "qor_stack_static_complete",
                               "qor_stack_static_copy_u32", "qor_stack_static_repeat_call"},
                              {}};
}

TEST(SdkCompile, StaticRuntimeSummaryAndLinkedWords) {
  auto artifact = Toolchain::from_sdk(QOR_ELF_TEST_SDK_ROOT)
                      .compile(device_dir / "static_runtime.S", work_dir("summary"), "host-e2e", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
  EXPECT_TRUE(fs::exists(artifact->metadata));
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->sections,
            (std::vector<std::string>{".text", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary->defined_symbols.size(), 8u);
  EXPECT_TRUE(summary->undefined_symbols.empty());
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 8}));

  const std::vector<std::vector<std::uint8_t>> objects{read_bytes(artifact->object)};
  auto image = qor_elf::link(objects, runtime_options());
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // The image spans 0x68 bytes from 0x4C010, so it ends at 0x4C078. Every symbol address below is
  // the base plus that symbol's byte offset in the image.
  EXPECT_EQ(image->bytes.size(), 0x68u);
  EXPECT_EQ(image->entry, 0x4C010u);
  EXPECT_EQ(image->symbols.at("qor_stack_static_worker_barrier"), 0x4C024u);
  EXPECT_EQ(image->symbols.at("qor_stack_static_copy_u32"), 0x4C02Cu);
  EXPECT_EQ(image->symbols.at("qor_stack_static_repeat_call"), 0x4C04Cu);
  EXPECT_EQ(image->symbols.at("qor_stack_static_complete"), 0x4C06Cu);
  EXPECT_EQ(image->symbols.at("qor_stack_static_program_address"), 0x4C01Cu);
  // Pairs of image byte offset and the word expected there after relocation; the offsets are
  // relative to the image start, not to 0x4C010.
  const std::pair<std::size_t, std::uint32_t> relocated[] = {
      {0x1C, 0x30413012}, {0x34, 0x3141300C}, {0x3C, 0x31213015}, {0x54, 0x31213015}, {0x44, 0x19A4C060}};
  for (const auto& [offset, word] : relocated) EXPECT_EQ(word_at(image->bytes, offset), word) << offset;
}

TEST(SdkCompile, AddKernelFollowsTheRuntime) {
  const std::vector<std::vector<std::uint8_t>> objects{compile("static_runtime.S", "runtime", {}),
                                                       compile("add_u32.S", "host-compute-relay", {})};
  auto options = runtime_options();
  // Without this the add kernel's symbol is not among the retained ones, and the lookup at 0x4C078
  // below would have nothing to check.
  options.retained_symbols.push_back("qor_stack_add_u32");
  auto image = qor_elf::link(objects, options);
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // 0x4C078 is 0x4C010 + 0x68, exactly where the runtime-only image ended, so the second object is
  // placed right after the first.
  EXPECT_EQ(image->symbols.at("qor_stack_add_u32"), 0x4C078u);
  EXPECT_EQ(image->bytes.size(), 0x7Cu);
}

// The plain compile is the reference; each form below must give identical bytes and an identical
// symbol map.
TEST(SdkCompile, EveryStoredFormLinksToTheSameImage) {
  const std::vector<std::vector<std::uint8_t>> plain{compile("static_runtime.S", "plain", {})};
  auto expected = qor_elf::link(plain, runtime_options());
  ASSERT_TRUE(expected.has_value()) << expected.error().display();
  const std::vector<std::string> forms[] = {
      {"--qor-compress=zlib"}, {"--qor-compress=zstd"}, {"--qor-xindex"}, {"--qor-rel"},
      {"--qor-compress=zstd", "--qor-xindex", "--qor-rel"}};
  // A counter rather than the flags names each work directory, because scratch_dir would otherwise
  // wipe a directory reused by two forms.
  int index = 0;
  for (const auto& flags : forms) {
    const std::vector<std::vector<std::uint8_t>> objects{
        compile("static_runtime.S", "form" + std::to_string(index++), flags)};
    auto image = qor_elf::link(objects, runtime_options());
    // Only the first flag labels a failure, so the combined form is reported under its first flag.
    ASSERT_TRUE(image.has_value()) << flags.front() << ": " << image.error().display();
    EXPECT_EQ(image->bytes, expected->bytes) << flags.front();
    EXPECT_EQ(image->symbols, expected->symbols) << flags.front();
  }
}

TEST(SdkCompile, TraceBuildsCompileAndLink) {
  const std::vector<std::vector<std::uint8_t>> objects{compile(
      "static_runtime.S", "trace", {"-DQOR_STACK_TRACE_MILESTONES", "-DQOR_STACK_TRAP_AFTER_RECEIVE"})};
  auto image = qor_elf::link(objects, runtime_options());
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // The trace defines only add code, so this checks that the image grows past the plain size, not
  // an exact layout.
  EXPECT_GT(image->bytes.size(), 0x68u);
}

TEST(SdkCompile, SourceErrorIsAToolFailure) {
  const auto dir = work_dir("broken");
  // An unknown mnemonic makes the compiler exit with status 1, which comes back as a Tool failure
  // naming sorc rather than as an I/O error.
  std::ofstream(dir / "broken.S") << "        .text\n        nosuch r1\n";
  auto artifact = Toolchain::from_sdk(QOR_ELF_TEST_SDK_ROOT).compile(dir / "broken.S", dir / "out", "broken", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().display(), "tool failed: sorc exited with exit status: 1");
}

}  // namespace
