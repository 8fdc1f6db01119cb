// Running out of memory inside a library call: every public entry point
// returns it as an error instead of letting std::bad_alloc escape. The
// allocation limit of the test support makes large allocations fail on
// demand; each call runs under it and is judged after it is lifted.
#include <qor/elf/link.hpp>
#include <qor/elf/object_summary.hpp>
#include <qor/elf/toolchain.hpp>
#include <qor/testing/allocation_limit.hpp>
#include <qor/testing/powers.hpp>

#include <elf_test_writer.hpp>

#include "parsed_object.hpp"
#include "reachability.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace qor_elf_test;
using qor_testing::ScopedAllocationLimit;

constexpr std::size_t quarter_gigabyte = std::size_t{256} << 20;
constexpr std::size_t one_kilobyte = 1024;

qor_elf::LinkOptions options_for(std::string entry, std::vector<std::string> retained = {}) {
  return qor_elf::LinkOptions{0x4C010, std::move(entry), std::move(retained), {}};
}

// The error's debug form, or "success".
template <class Result>
std::string outcome(const Result& result) {
  return result ? std::string("success") : result.error().debug();
}

// A start routine and an uninitialised section that claims `bss_size` bytes
// in a few header bytes.
Bytes object_with_bss(std::uint64_t bss_size) {
  ObjectWriter writer;
  writer.global("start", writer.text(".text", Bytes(8, 0)));
  writer.global("huge", writer.nobits(".bss", bss_size));
  return writer.bytes();
}

// The same link succeeds under the limit once the section claims 16 bytes.
TEST(OutOfMemory, ImageTheHostCannotHoldIsALinkError) {
  const std::vector<Bytes> huge{object_with_bss(0xF0000000)};
  ASSERT_LT(huge[0].size(), 1000u);
  const std::vector<Bytes> normal{object_with_bss(16)};
  const auto options = options_for("start", {"huge"});

  std::optional<qor_elf::ElfResult<qor_elf::LinkedImage>> refused, linked;
  {
    ScopedAllocationLimit limit(quarter_gigabyte);
    refused = qor_elf::link(huge, options);
    linked = qor_elf::link(normal, options);
  }
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().debug(), "Link(\"cannot allocate the tile image of 4026531848 bytes\")");
  ASSERT_TRUE(linked->has_value()) << linked->error().display();
  EXPECT_EQ((*linked)->bytes.size(), 24u);
}

// An object with a 4 KiB symbol name, handled under a 1 KiB limit: the
// copies of its bytes and of the name fail wherever each entry point makes
// them first.
TEST(OutOfMemory, EveryEntryPointReturnsItAsALinkError) {
  ObjectWriter writer;
  const std::string long_name(4096, 's');
  writer.global(long_name, writer.text(".text", Bytes(8, 0)));
  const std::vector<Bytes> objects{writer.bytes()};
  const auto size = std::to_string(objects[0].size());
  const auto options = options_for(long_name);
  std::vector<qor_elf::ParsedObject> parsed;
  parsed.push_back(std::move(qor_elf::ParsedObject::parse(objects[0]).value()));
  const std::vector<std::string> roots{long_name};

  std::string link, inspect, walk;
  {
    ScopedAllocationLimit limit(one_kilobyte);
    link = outcome(qor_elf::link(objects, options));
    inspect = outcome(qor_elf::inspect_object(objects[0]));
    walk = outcome(qor_elf::reachable_sections(parsed, roots));
  }
  EXPECT_EQ(link, "Link(\"out of memory while linking objects of " + size + " bytes in all\")");
  EXPECT_EQ(inspect, "Link(\"out of memory while checking a kernel object of " + size + " bytes\")");
  EXPECT_EQ(walk, "Link(\"out of memory while walking reachable sections (symbols: 1)\")");
}

TEST(OutOfMemory, CompileAndRunReturnItAsTheirErrors) {
  const auto output = scratch_dir("compile-out-of-memory");
  // The tools' directory is held before anything runs; only the long flag may fail.
  std::filesystem::create_directories(output / "sdk" / "bin");
  const qor_elf::Toolchain toolchain = qor_elf::Toolchain::from_sdk(output / "sdk");
  const std::vector<std::string> long_flag{"-D" + std::string(4096, 'F')};
  const qor_elf::Command many_arguments{"/bin/true", std::vector<std::string>(1000, "x"), std::nullopt};

  std::string compiled;
  std::optional<qor_elf::ElfResult<void>> ran;
  {
    ScopedAllocationLimit limit(one_kilobyte);
    compiled = outcome(toolchain.compile("k.S", output, "k", long_flag));
    ran = qor_elf::run(many_arguments, "tool");
  }
  EXPECT_EQ(compiled, "Link(\"out of memory while compiling kernel k\")");
  ASSERT_FALSE(ran->has_value());
  ASSERT_NE(ran->error().io_source(), nullptr);
  EXPECT_EQ(ran->error().io_source()->value(), ENOMEM);
}

// An endless file (a zero device node made here) is refused at the bound
// instead of growing until the allocation fails.
TEST(OutOfMemory, EndlessObjectFileIsRefusedAtTheBound) {
  const auto zero = scratch_dir("endless") / "k.o";
  if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
  ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << std::strerror(errno);
  std::optional<qor_elf::ElfResult<qor_elf::ObjectSummary>> summary;
  {
    ScopedAllocationLimit limit(quarter_gigabyte);
    summary = qor_elf::KernelArtifact{"k.gp", zero, "k.json"}.inspect();
  }
  ASSERT_FALSE(summary->has_value());
  EXPECT_EQ(summary->error().display(),
            "link error: kernel object " + zero.string() + " is larger than the limit of 67108864 bytes");
}

}  // namespace
