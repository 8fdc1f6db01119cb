#include <qor/elf/toolchain.hpp>
#include <qor/testing/powers.hpp>

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qor_elf::Command;
using qor_elf::ElfError;
using qor_elf_test::scratch_dir;

std::string read_text(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

Command print_a_b_c(const fs::path& output) { return Command{"/bin/sh", {"-c", "printf 'a b c'"}, output}; }

Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt}; }

TEST(Run, JudgesTheExitOfRealCommands) {
  const struct {
    Command command;
    const char* failure;  // nullptr for success
  } cases[] = {
      {Command{"/bin/true", {}, std::nullopt}, nullptr},
      {shell("exit 0"), nullptr},
      {Command{"/bin/false", {}, std::nullopt}, "tool failed: sorc exited with exit status: 1"},
      {shell("exit 3"), "tool failed: sorc exited with exit status: 3"},
      {shell("kill -KILL $$"), "tool failed: sorc exited with signal: 9 (SIGKILL)"},
      {shell("kill -TERM $$"), "tool failed: sorc exited with signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto ran = qor_elf::run(c.command, "sorc");
    if (c.failure == nullptr) {
      EXPECT_TRUE(ran.has_value()) << c.command.arguments.back() << ": " << ran.error().display();
    } else {
      ASSERT_FALSE(ran.has_value()) << c.failure;
      EXPECT_EQ(ran.error().kind(), ElfError::Kind::Tool);
      EXPECT_EQ(ran.error().display(), c.failure);
    }
  }
}

TEST(Run, ToolFailureDebugFormQuotesTheMessage) {
  auto ran = qor_elf::run(Command{"/bin/false", {}, std::nullopt}, "sor-objdump extract");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().debug(), "Tool(\"sor-objdump extract exited with exit status: 1\")");
}

// A caller that blocks signals (the driver blocks all of them) must not hand
// that mask to the tools: a tool killed by SIGTERM still dies of it.
TEST(Run, ToolsStartWithNoSignalBlocked) {
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  auto ran = qor_elf::run(shell("kill -TERM $$; exit 7"), "tool");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "tool exited with signal: 15 (SIGTERM)");
}

// A caller that ignores a signal (qor-host-e2e ignores SIGPIPE to see a
// reader that went away as a failed write) must not hand that to the tools.
TEST(Run, ToolsStartWithDefaultSignalActions) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  auto ran = qor_elf::run(shell("kill -PIPE $$; exit 7"), "tool");
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "tool exited with signal: 13 (SIGPIPE)");
}

// The failure names the tool and its path as the caller named it, where
// the command says how; the program's own path otherwise.
TEST(Run, ProgramThatCannotStartIsAnIoErrorNamingIt) {
  const auto dir = scratch_dir("cannot-start");
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  const struct {
    Command command;
    int code;
    std::string debug;
  } cases[] = {
      {Command{"/nonexistent/qor-tool", {}, std::nullopt}, ENOENT,
       "Io(starting sorc \"/nonexistent/qor-tool\": Os { code: 2, message: \"No such file or directory\" })"},
      {Command{"/proc/self/fd/999/sorc", {}, std::nullopt, std::nullopt, {}, "sdk/bin/sorc"}, ENOENT,
       "Io(starting sorc \"sdk/bin/sorc\": Os { code: 2, message: \"No such file or directory\" })"},
      // Even root may not run a file without an execute bit.
      {Command{dir / "not-executable", {}, std::nullopt}, EACCES,
       "Io(starting sorc \"" + (dir / "not-executable").string() +
           "\": Os { code: 13, message: \"Permission denied\" })"},
  };
  for (const auto& c : cases) {
    auto ran = qor_elf::run(c.command, "sorc");
    ASSERT_FALSE(ran.has_value()) << c.debug;
    EXPECT_EQ(ran.error().kind(), ElfError::Kind::Io);
    ASSERT_NE(ran.error().io_source(), nullptr);
    EXPECT_EQ(ran.error().io_source()->value(), c.code);
    EXPECT_EQ(ran.error().debug(), c.debug);
  }
}

// Every descriptor the command lists reaches the program under its own
// number, although each is close-on-exec here.
TEST(Run, ProgramInheritsEveryListedDescriptor) {
  const auto dir = scratch_dir("inherited");
  fs::create_directory(dir / "one");
  fs::create_directory(dir / "two");
  std::ofstream(dir / "one" / "a") << "a";
  std::ofstream(dir / "two" / "b") << "b";
  const int one = open((dir / "one").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int two = open((dir / "two").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  const std::string script =
      "cat /proc/self/fd/" + std::to_string(one) + "/a /proc/self/fd/" + std::to_string(two) + "/b";
  auto ran = qor_elf::run(Command{"/bin/sh", {"-c", script}, dir / "out.txt", std::nullopt, {one, two}}, "tool");
  close(one);
  close(two);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(read_text(dir / "out.txt"), "ab");
}

TEST(Run, StandardOutputGoesToAFreshlyEmptiedFile) {
  const auto dir = scratch_dir("output");
  const auto file = dir / "out.o";
  std::ofstream(file) << "stale contents that are longer than the new ones\n";
  auto ran = qor_elf::run(Command{"/bin/sh", {"-c", "printf 'a b'; printf ' c'"}, file}, "tool");
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), "a b c");
}

// A directory held open, named "<dir>/work" when opened and "<dir>/moved"
// afterwards, with an empty directory standing at "<dir>/work" in its stead.
struct MovedDirectory {
  fs::path dir;
  int held;
};

MovedDirectory held_then_moved(const std::string& name) {
  const auto dir = scratch_dir(name);
  fs::create_directory(dir / "work");
  const int held = open((dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fs::rename(dir / "work", dir / "moved");
  fs::create_directory(dir / "work");
  return {dir, held};
}

// A command that holds a directory starts there, and its relative output
// name is opened there, wherever the directory's name has gone meanwhile.
TEST(Run, StartsInTheHeldDirectoryAndOpensARelativeOutputThere) {
  const auto [dir, held] = held_then_moved("held");
  ASSERT_GE(held, 0);
  auto ran = qor_elf::run(Command{"/bin/sh", {"-c", "pwd -P; : > made"}, "out.txt", held}, "tool");
  close(held);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(read_text(dir / "moved" / "out.txt"), fs::canonical(dir / "moved").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "moved" / "made"));
  EXPECT_TRUE(fs::is_empty(dir / "work"));
}

// Another user who can write to the output directory plants a name at the
// output path ahead of the run. The run's output must land in a new regular
// file of its own, and the planted name's target (a file in another
// directory) must keep its bytes, or stay absent when it was absent. The
// output is named by its path, and by its plain name in a held directory.
TEST(Run, OutputPathIsNeverWrittenThroughWhatWasPlantedThere) {
  using Plant = void (*)(const fs::path& output, const fs::path& victim);
  const struct {
    const char* name;
    Plant plant;
    bool victim_exists;
  } cases[] = {
      {"symlink to a file", [](const fs::path& output, const fs::path& victim) {
         std::ofstream(victim) << "victim";
         fs::create_symlink(victim, output);
       }, true},
      {"dangling symlink", [](const fs::path& output, const fs::path& victim) { fs::create_symlink(victim, output); },
       false},
      {"hard link", [](const fs::path& output, const fs::path& victim) {
         std::ofstream(victim) << "victim";
         fs::create_hard_link(victim, output);
       }, true},
  };
  for (const auto& c : cases) {
    for (const bool in_held_directory : {false, true}) {
      const auto [dir, held] = held_then_moved("planted");
      fs::create_directory(dir / "elsewhere");
      const auto output = dir / (in_held_directory ? "moved" : "work") / "k.o";
      const auto victim = dir / "elsewhere" / "victim";
      c.plant(output, victim);

      Command command = print_a_b_c(output);
      if (in_held_directory) command = Command{command.program, command.arguments, "k.o", held};
      auto ran = qor_elf::run(command, "tool");
      close(held);
      const std::string label = std::string(c.name) + (in_held_directory ? " in a held directory" : "");
      ASSERT_TRUE(ran.has_value()) << label << ": " << ran.error().display();
      EXPECT_EQ(fs::symlink_status(output).type(), fs::file_type::regular) << label;
      EXPECT_EQ(read_text(output), "a b c") << label;
      EXPECT_EQ(fs::exists(victim), c.victim_exists) << label;
      if (c.victim_exists) {
        EXPECT_EQ(read_text(victim), "victim") << label;
      }
    }
  }
}

// A FIFO at the output path is written to, not replaced by a regular file.
// Its read end is held open through the run, so the tool's open does not
// wait for a reader and the few bytes wait in the pipe.
TEST(Run, OutputToAFifoIsWrittenAsItStands) {
  const auto fifo = scratch_dir("fifo") / "out.o";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto ran = qor_elf::run(print_a_b_c(fifo), "tool");
  char received[16] = {};
  const ssize_t count = read(reader, received, sizeof received);
  close(reader);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(std::string(received, count > 0 ? static_cast<std::size_t>(count) : 0), "a b c");
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// A device node at the output path (a null device made here) stays that node.
TEST(Run, OutputToADeviceNodeIsWrittenAsItStands) {
  const auto node = scratch_dir("device") / "out.o";
  if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  auto ran = qor_elf::run(print_a_b_c(node), "tool");
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  struct stat after {};
  ASSERT_EQ(lstat(node.c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, makedev(1, 3));
}

TEST(Run, ArgumentsArePassedOneByOne) {
  const auto dir = scratch_dir("arguments");
  const auto file = dir / "args.txt";
  auto ran = qor_elf::run(Command{"/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "two words", "", "-o"}, file},
                          "tool");
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), "[two words][][-o]");
}

TEST(Run, OutputFileThatCannotBeCreatedIsAnIoErrorAndNothingRuns) {
  const auto dir = scratch_dir("unwritable");
  const auto marker = dir / "ran";
  auto ran = qor_elf::run(Command{"/bin/sh", {"-c", "touch '" + marker.string() + "'"}, dir / "missing" / "out.o"},
                          "tool");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ElfError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
