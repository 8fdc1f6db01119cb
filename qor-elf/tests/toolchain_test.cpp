#include <qor/elf/toolchain.hpp>
#include <qor/log_capture.hpp>

#include <elf_test_writer.hpp>

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace qor_elf_test;
using qor_elf::ElfError;
using qor_elf::Toolchain;

std::string read_text(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An SDK root whose tools record their arguments one per line. sorc writes a
// stand-in program to its -o path (or exits 1 when "sorc.fail" exists);
// sor-objdump prints "object.o" for extract and "{}" for metadata.
class FakeSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qor_elf_test::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root / "bin");
    write_file(root / "bin" / "sorc",
               "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$here/sorc.args\"\n"
               "[ -f \"$here/sorc.fail\" ] && exit 1\nfor last; do :; done\necho program > \"$last\"\n",
               true);
    write_file(root / "bin" / "sor-objdump",
               "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" >> \"$here/objdump.args\"\n"
               "case \"$1\" in extract) cat \"$here/object.o\";; metadata) echo '{}';; *) exit 2;; esac\n",
               true);
    ObjectWriter writer;
    const auto text = writer.text(".text", Bytes(8, 0));
    writer.global("qor_stack_add_u32", text);
    object = writer.bytes();
    write_file(root / "bin" / "object.o", std::string(object.begin(), object.end()));
  }

  fs::path root;
  Bytes object;
};

TEST(Toolchain, FromSdkFormsTheToolPathsAndTarget) {
  const auto toolchain = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(toolchain.sorc, fs::path("/opt/sdk/bin/sorc"));
  EXPECT_EQ(toolchain.sor_objdump, fs::path("/opt/sdk/bin/sor-objdump"));
  EXPECT_EQ(toolchain.target, "qor21");
}

TEST_F(FakeSdk, CompileRunsTheThreeToolsAndChecksTheObject) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  const auto output = root / "work" / "deeper" / "still";
  auto artifact =
      Toolchain::from_sdk(root).compile("/src/static_runtime.S", output, "host-e2e", {"-DQOR_A", "-DQOR_B"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();

  EXPECT_EQ(artifact->gp, output / "host-e2e.gp");
  EXPECT_EQ(artifact->object, output / "host-e2e.o");
  EXPECT_EQ(artifact->metadata, output / "host-e2e.json");
  EXPECT_EQ(read_text(artifact->gp), "program\n");
  EXPECT_EQ(read_text(artifact->object), std::string(object.begin(), object.end()));
  EXPECT_EQ(read_text(artifact->metadata), "{}\n");

  // The tools start in the output directory and name its files plainly.
  const std::vector<std::string> sorc_args{"--target", "qor21", "-O2", "-DQOR_A", "-DQOR_B",
                                           "/src/static_runtime.S", "-o", "host-e2e.gp"};
  EXPECT_EQ(lines(read_text(root / "bin" / "sorc.args")), sorc_args);
  const std::vector<std::string> objdump_args{"extract", "qor21", "host-e2e.gp", "metadata", "qor21", "host-e2e.gp"};
  EXPECT_EQ(lines(read_text(root / "bin" / "objdump.args")), objdump_args);

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "compiling kernel");
  EXPECT_EQ(events[0].target, "qor_elf");
  EXPECT_EQ(events[0].level, qor_log::Level::info);
  EXPECT_EQ(std::get<qor_log::Display>(*events[0].field("source")).text, "/src/static_runtime.S");
  EXPECT_EQ(std::get<std::string>(*events[0].field("name")), "host-e2e");
  EXPECT_EQ(std::get<qor_log::Display>(*events[0].field("target")).text, "qor21");
  EXPECT_EQ(events[1].message, "kernel artifact created");
  EXPECT_EQ(std::get<qor_log::Display>(*events[1].field("object")).text, artifact->object.string());
  EXPECT_EQ(std::get<qor_log::Display>(*events[1].field("metadata")).text, artifact->metadata.string());
}

TEST_F(FakeSdk, EmptyFlagsAddNoArgument) {
  auto artifact = Toolchain::from_sdk(root).compile("/src/k.S", root / "work", "k", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
  const std::vector<std::string> sorc_args{"--target", "qor21", "-O2", "/src/k.S", "-o", "k.gp"};
  EXPECT_EQ(lines(read_text(root / "bin" / "sorc.args")), sorc_args);
}

// Whoever may rename a directory above the output directory moves its name
// away and puts a link to another directory in its place, once the
// directory is held. Every file still goes into the held directory, and the
// tool paths and the source, relative to the caller's current directory,
// still mean what they meant there.
TEST_F(FakeSdk, HeldDirectoryGetsTheFilesWhereverItsNameLeads) {
  fs::create_directory(root / "work");
  const int held = ::open((root / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  fs::rename(root / "work", root / "moved");
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "work");

  const fs::path caller = fs::current_path();
  fs::current_path(root);
  auto artifact = Toolchain::from_sdk(".").compile("k.S", qor_elf::HeldDirectory{held, root / "work"}, "k", {});
  fs::current_path(caller);
  ::close(held);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();

  EXPECT_EQ(artifact->object, root / "work" / "k.o");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  EXPECT_EQ(read_text(root / "moved" / "k.gp"), "program\n");
  EXPECT_EQ(read_text(root / "moved" / "k.o"), std::string(object.begin(), object.end()));
  EXPECT_EQ(read_text(root / "moved" / "k.json"), "{}\n");
  const auto sorc_args = lines(read_text(root / "bin" / "sorc.args"));
  ASSERT_EQ(sorc_args.size(), 6u);
  EXPECT_TRUE(sorc_args[3].starts_with("/proc/self/fd/") && sorc_args[3].ends_with("/k.S")) << sorc_args[3];
  EXPECT_EQ(sorc_args[5], "k.gp");
}

// Tool paths relative to the caller's current directory keep naming what
// they named when the compile began, even after a directory above was
// renamed and an impostor put in its place: here sorc itself moves the
// caller's directory away and leaves an sor-objdump that marks its run.
TEST(HeldDirectoryCompile, RelativeToolPathsStayWithTheCallersDirectory) {
  const auto root = qor_elf_test::scratch_dir("relative-tools");
  const auto here = root / "here";
  fs::create_directories(here / "sdk" / "bin");
  write_file(here / "k.S", "the source\n");
  const std::string impostor = "#!/bin/sh\ntouch '" + (root / "impostor-ran").string() + "'\n";
  write_file(here / "sdk" / "bin" / "sorc",
             "#!/bin/sh\ncat \"$4\" > \"$6\" || exit\nmv '" + here.string() + "' '" + here.string() +
                 ".moved' && mkdir -p '" + (here / "sdk" / "bin").string() + "' && printf '%s' \"" + impostor +
                 "\" > '" + (here / "sdk" / "bin" / "sor-objdump").string() + "' && chmod +x '" +
                 (here / "sdk" / "bin" / "sor-objdump").string() + "'\n",
             true);
  ObjectWriter writer;
  writer.global("qor_stack_add_u32", writer.text(".text", Bytes(8, 0)));
  const Bytes object = writer.bytes();
  write_file(here / "sdk" / "bin" / "object.o", std::string(object.begin(), object.end()));
  write_file(here / "sdk" / "bin" / "sor-objdump",
             "#!/bin/sh\ncase \"$1\" in extract) cat \"$(dirname \"$0\")/object.o\";; *) echo '{}';; esac\n", true);
  fs::create_directory(root / "work");
  const int held = ::open((root / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  const fs::path caller = fs::current_path();
  fs::current_path(here);
  auto artifact = Toolchain::from_sdk("sdk").compile("k.S", qor_elf::HeldDirectory{held, root / "work"}, "k", {});
  fs::current_path(caller);
  ::close(held);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
  EXPECT_FALSE(fs::exists(root / "impostor-ran"));
  EXPECT_EQ(read_text(root / "work" / "k.gp"), "the source\n");
  EXPECT_EQ(read_text(root / "work" / "k.o"), std::string(object.begin(), object.end()));
}

// The object is checked through the held directory too: one that the tools
// left as a link is not followed.
TEST_F(FakeSdk, HeldDirectoryObjectIsNotReadThroughALink) {
  write_file(root / "bin" / "sor-objdump",
             "#!/bin/sh\ncase \"$1\" in extract) ln -sf \"$(dirname \"$0\")/object.o\" k.o;; esac\n", true);
  auto artifact = Toolchain::from_sdk(root).compile("/src/k.S", root / "work", "k", {});
  ASSERT_FALSE(artifact.has_value());
  ASSERT_NE(artifact.error().io_source(), nullptr);
  EXPECT_EQ(artifact.error().io_source()->value(), ELOOP);
}

TEST_F(FakeSdk, CompilerFailureStopsBeforeExtraction) {
  write_file(root / "bin" / "sorc.fail", "");
  auto artifact = Toolchain::from_sdk(root).compile("k.S", root / "work", "k", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().debug(), "Tool(\"sorc exited with exit status: 1\")");
  EXPECT_FALSE(fs::exists(root / "work" / "k.o"));
  EXPECT_FALSE(fs::exists(root / "bin" / "objdump.args"));
}

TEST_F(FakeSdk, ExtractedObjectOfAnotherMachineIsRefusedAfterTheFilesAreWritten) {
  auto foreign = object;
  foreign[18] = 0x28;
  write_file(root / "bin" / "object.o", std::string(foreign.begin(), foreign.end()));
  auto artifact = Toolchain::from_sdk(root).compile("k.S", root / "work", "k", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().display(), "link error: ELF machine 0x28 is not Kestrane");
  EXPECT_TRUE(fs::exists(root / "work" / "k.json"));
}

TEST_F(FakeSdk, MissingToolIsAnIoError) {
  fs::remove(root / "bin" / "sor-objdump");
  auto artifact = Toolchain::from_sdk(root).compile("k.S", root / "work", "k", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Io);
}

TEST(KernelArtifact, InspectOfAMissingObjectIsAnIoError) {
  const qor_elf::KernelArtifact artifact{"/nonexistent/k.gp", "/nonexistent/k.o", "/nonexistent/k.json"};
  auto summary = artifact.inspect();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display(), "I/O error: No such file or directory");
}

// The read stops one byte past the bound: a (sparse) file of that size is
// refused by name and bound, while one of exactly the bound is read whole
// and reaches the object check.
TEST(KernelArtifact, InspectReadsAnObjectFileOnlyUpToTheBound) {
  const auto object = qor_elf_test::scratch_dir("bound") / "k.o";
  const struct {
    std::size_t size;
    std::string display;
  } cases[] = {
      {qor_elf::max_object_file_size + 1, "link error: kernel object " + object.string() +
                                               " is larger than the limit of 67108864 bytes"},
      {qor_elf::max_object_file_size, "link error: kernel object is not little-endian ELF32"},
  };
  for (const auto& c : cases) {
    write_file(object, "");
    fs::resize_file(object, c.size);
    auto summary = qor_elf::KernelArtifact{"k.gp", object, "k.json"}.inspect();
    ASSERT_FALSE(summary.has_value()) << c.size;
    EXPECT_EQ(summary.error().display(), c.display);
  }
}

}  // namespace
