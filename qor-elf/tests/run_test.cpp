#include <qor/elf/toolchain.hpp>

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using qor_elf::Command;
using qor_elf::ElfError;
using qor_elf_test::scratch_dir;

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

TEST(Run, ProgramThatCannotStartIsAnIoError) {
  auto ran = qor_elf::run(Command{"/nonexistent/qor-tool", {}, std::nullopt}, "sorc");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ElfError::Kind::Io);
  ASSERT_NE(ran.error().io_source(), nullptr);
  EXPECT_EQ(ran.error().io_source()->value(), ENOENT);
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
