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

// The argument with which a tool reaches the file `name` in a directory held
// for it: /proc/self/fd/N/<name>.
void expect_held_path(const std::string& argument, const std::string& name) {
  EXPECT_TRUE(argument.starts_with("/proc/self/fd/") && argument.ends_with("/" + name)) << argument;
  EXPECT_EQ(fs::path(argument).filename(), name) << argument;
}

TEST_F(FakeSdk, CompileRunsTheThreeToolsAndChecksTheObject) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  const auto output = root / "work" / "deeper" / "still";
  const auto source = root / "static_runtime.S";
  auto artifact = Toolchain::from_sdk(root).compile(source, output, "host-e2e", {"-DQOR_A", "-DQOR_B"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();

  EXPECT_EQ(artifact->gp, output / "host-e2e.gp");
  EXPECT_EQ(artifact->object, output / "host-e2e.o");
  EXPECT_EQ(artifact->metadata, output / "host-e2e.json");
  EXPECT_EQ(read_text(artifact->gp), "program\n");
  EXPECT_EQ(read_text(artifact->object), std::string(object.begin(), object.end()));
  EXPECT_EQ(read_text(artifact->metadata), "{}\n");

  // The tools start in the output directory and name its files plainly;
  // the source is reached through its directory held open.
  auto sorc_args = lines(read_text(root / "bin" / "sorc.args"));
  ASSERT_EQ(sorc_args.size(), 8u);
  expect_held_path(sorc_args[5], "static_runtime.S");
  sorc_args[5] = "source";
  const std::vector<std::string> expected_sorc_args{"--target", "qor21", "-O2", "-DQOR_A", "-DQOR_B",
                                                    "source", "-o", "host-e2e.gp"};
  EXPECT_EQ(sorc_args, expected_sorc_args);
  const std::vector<std::string> objdump_args{"extract", "qor21", "host-e2e.gp", "metadata", "qor21", "host-e2e.gp"};
  EXPECT_EQ(lines(read_text(root / "bin" / "objdump.args")), objdump_args);

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "compiling kernel");
  EXPECT_EQ(events[0].target, "qor_elf");
  EXPECT_EQ(events[0].level, qor_log::Level::info);
  EXPECT_EQ(std::get<qor_log::Display>(*events[0].field("source")).text, source.string());
  EXPECT_EQ(std::get<std::string>(*events[0].field("name")), "host-e2e");
  EXPECT_EQ(std::get<qor_log::Display>(*events[0].field("target")).text, "qor21");
  EXPECT_EQ(events[1].message, "kernel artifact created");
  EXPECT_EQ(std::get<qor_log::Display>(*events[1].field("object")).text, artifact->object.string());
  EXPECT_EQ(std::get<qor_log::Display>(*events[1].field("metadata")).text, artifact->metadata.string());
}

TEST_F(FakeSdk, EmptyFlagsAddNoArgument) {
  auto artifact = Toolchain::from_sdk(root).compile(root / "k.S", root / "work", "k", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
  auto sorc_args = lines(read_text(root / "bin" / "sorc.args"));
  ASSERT_EQ(sorc_args.size(), 6u);
  expect_held_path(sorc_args[3], "k.S");
  sorc_args[3] = "source";
  const std::vector<std::string> expected_sorc_args{"--target", "qor21", "-O2", "source", "-o", "k.gp"};
  EXPECT_EQ(sorc_args, expected_sorc_args);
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
  expect_held_path(sorc_args[3], "k.S");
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

// The caller's current directory holds an SDK, whose sorc copies its source
// into its output, and the source; the output directory, where the tools
// start, holds a decoy of each. Every way of naming the caller's through
// /proc, whether in the directories above or in a link as the last name,
// must reach the caller's files, whatever the tools' own current directory.
// {dir} is a descriptor of the caller's directory, {tool} one of its sorc
// and {source} one of its source, each close-on-exec.
TEST(HeldDirectoryCompile, PathsThroughProcMeanWhatTheyMeanToTheCaller) {
  const auto root = qor_elf_test::scratch_dir("proc-routes");
  const auto caller = root / "caller";
  fs::create_directories(caller / "sdk" / "bin");
  write_file(caller / "k.S", "the caller's source\n");
  write_file(caller / "sdk" / "bin" / "sorc", "#!/bin/sh\ncat \"$4\" > \"$6\"\n", true);
  ObjectWriter writer;
  writer.global("qor_stack_add_u32", writer.text(".text", Bytes(8, 0)));
  const Bytes object = writer.bytes();
  write_file(root / "object.o", std::string(object.begin(), object.end()));
  write_file(caller / "sdk" / "bin" / "sor-objdump",
             "#!/bin/sh\ncase \"$1\" in extract) cat '" + (root / "object.o").string() + "';; *) echo '{}';; esac\n",
             true);

  const int dir = ::open(caller.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int tool = ::open((caller / "sdk" / "bin" / "sorc").c_str(), O_PATH | O_CLOEXEC);
  const int source = ::open((caller / "k.S").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_GE(tool, 0);
  ASSERT_GE(source, 0);
  const auto with_descriptors = [&](std::string text) {
    for (const auto& [marker, descriptor] : {std::pair{"{root}", -1}, {"{dir}", dir}, {"{tool}", tool},
                                             {"{source}", source}}) {
      const std::string value = descriptor < 0 ? root.string() : std::to_string(descriptor);
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, std::string_view(marker).size(), value);
      }
    }
    return fs::path(text);
  };
  const auto link = [&](const std::string& text, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(with_descriptors(text), at);
  };
  link("/proc/self/cwd", root / "cwd");
  link("/proc/self/cwd/sdk/bin/sorc", root / "linked-sdk" / "bin" / "sorc");
  link("/dev/fd/{dir}/sdk/bin/sor-objdump", root / "linked-sdk" / "bin" / "sor-objdump");
  link("hop.S", root / "linked.S");
  link("/proc/thread-self/cwd/k.S", root / "hop.S");
  link("/proc/self/fd/{tool}", root / "tool-sdk" / "bin" / "sorc");
  link("/proc/self/cwd/sdk/bin/sor-objdump", root / "tool-sdk" / "bin" / "sor-objdump");

  const struct {
    const char* sdk;
    const char* source;
  } cases[] = {
      {"/proc/self/cwd/sdk", "/proc/self/cwd/k.S"},
      {"/proc/thread-self/cwd/sdk", "/proc/thread-self/cwd/k.S"},
      {"{root}/cwd/sdk", "{root}/cwd/k.S"},
      {"/dev/fd/{dir}/sdk", "/proc/self/fd/{source}"},
      {"{root}/linked-sdk", "{root}/linked.S"},
      {"{root}/tool-sdk", "/dev/fd/{dir}/k.S"},
  };
  const fs::path previous = fs::current_path();
  fs::current_path(caller);
  for (const auto& c : cases) {
    const auto output = root / "work";
    fs::remove_all(output);
    fs::create_directories(output / "sdk" / "bin");
    write_file(output / "k.S", "a decoy source\n");
    write_file(output / "sdk" / "bin" / "sorc", "#!/bin/sh\necho 'a decoy sorc' > \"$6\"\n", true);
    const auto label = std::string(c.sdk) + " " + c.source;
    auto artifact = Toolchain::from_sdk(with_descriptors(c.sdk)).compile(with_descriptors(c.source), output, "k", {});
    if (!artifact) {
      ADD_FAILURE() << label << ": " << artifact.error().debug();
      continue;
    }
    EXPECT_EQ(read_text(output / "k.gp"), "the caller's source\n") << label;
    EXPECT_EQ(read_text(output / "k.o"), std::string(object.begin(), object.end())) << label;
  }
  fs::current_path(previous);
  ::close(dir);
  ::close(tool);
  ::close(source);
}

// A tool that is a shell script may take the descriptors a shell names in
// its redirections (3 to 9) for itself; the paths it was given still lead
// where they led.
TEST(HeldDirectoryCompile, ToolsThatAreShellScriptsMayUseTheShellsDescriptors) {
  const auto root = qor_elf_test::scratch_dir("shell-descriptors");
  const auto caller = root / "caller";
  fs::create_directories(caller / "sdk" / "bin");
  write_file(caller / "k.S", "the source\n");
  const std::string take_descriptors = "exec 3>/dev/null 4>&3 5>&3 6>&3 7>&3 8>&3 9>&3\n";
  write_file(caller / "sdk" / "bin" / "sorc", "#!/bin/sh\n" + take_descriptors + "cat \"$4\" > \"$6\"\n", true);
  ObjectWriter writer;
  writer.global("qor_stack_add_u32", writer.text(".text", Bytes(8, 0)));
  const Bytes object = writer.bytes();
  write_file(caller / "sdk" / "bin" / "object.o", std::string(object.begin(), object.end()));
  write_file(caller / "sdk" / "bin" / "sor-objdump",
             "#!/bin/sh\nhere=$(dirname \"$0\")\n" + take_descriptors +
                 "case \"$1\" in extract) cat \"$here/object.o\";; *) echo '{}';; esac\n",
             true);

  const fs::path previous = fs::current_path();
  fs::current_path(caller);
  auto artifact = Toolchain::from_sdk("sdk").compile("k.S", root / "work", "k", {});
  fs::current_path(previous);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().debug();
  EXPECT_EQ(read_text(root / "work" / "k.gp"), "the source\n");
  EXPECT_EQ(read_text(root / "work" / "k.o"), std::string(object.begin(), object.end()));
}

// The object is checked through the held directory too: one that the tools
// left as a link is not followed.
TEST_F(FakeSdk, HeldDirectoryObjectIsNotReadThroughALink) {
  write_file(root / "bin" / "sor-objdump",
             "#!/bin/sh\ncase \"$1\" in extract) ln -sf \"$(dirname \"$0\")/object.o\" k.o;; esac\n", true);
  auto artifact = Toolchain::from_sdk(root).compile(root / "k.S", root / "work", "k", {});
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

// A tool that is missing, or that may not be run, is an Io error naming the
// tool and its path as the caller gave it, whether the tool or its
// directory is missing.
TEST_F(FakeSdk, ToolThatCannotStartIsAnIoErrorNamingIt) {
  const struct {
    const char* label;
    void (*change)(const fs::path& sdk);
    const char* debug;  // {sdk} stands for the SDK root
  } cases[] = {
      {"no sorc", [](const fs::path& sdk) { fs::remove(sdk / "bin" / "sorc"); },
       "Io(starting sorc \"{sdk}/bin/sorc\": Os { code: 2, message: \"No such file or directory\" })"},
      {"no bin directory", [](const fs::path& sdk) { fs::remove_all(sdk / "bin"); },
       "Io(starting sorc \"{sdk}/bin/sorc\": Os { code: 2, message: \"No such file or directory\" })"},
      {"sorc without an execute bit",
       [](const fs::path& sdk) { fs::permissions(sdk / "bin" / "sorc", fs::perms::owner_read); },
       "Io(starting sorc \"{sdk}/bin/sorc\": Os { code: 13, message: \"Permission denied\" })"},
      {"no sor-objdump", [](const fs::path& sdk) { fs::remove(sdk / "bin" / "sor-objdump"); },
       "Io(starting sor-objdump extract \"{sdk}/bin/sor-objdump\": Os { code: 2, message: \"No such file or "
       "directory\" })"},
  };
  for (const auto& c : cases) {
    const fs::path sdk = root / "sdks" / c.label;
    fs::create_directories(sdk);
    fs::copy(root / "bin", sdk / "bin", fs::copy_options::recursive);
    c.change(sdk);
    auto artifact = Toolchain::from_sdk(sdk).compile("k.S", sdk / "work", "k", {});
    ASSERT_FALSE(artifact.has_value()) << c.label;
    std::string debug = c.debug;
    debug.replace(debug.find("{sdk}"), 5, sdk.string());
    EXPECT_EQ(artifact.error().debug(), debug) << c.label;
  }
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
