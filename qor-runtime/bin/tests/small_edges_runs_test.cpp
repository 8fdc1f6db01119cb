// qor-host-e2e at small edges a user can meet: a QOR_SIMULATOR path that is no
// library file, a simulator trace that cannot be written, a TMPDIR whose name
// holds control characters or bytes that are not UTF-8, and standard streams
// closed at start.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <qor/testing/fifo_release.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::default_report;
using testing::expect_failure;
using testing::HostE2e;

class SmallEdgeRuns : public HostE2e {};

struct IrregularSimulator {
  const char* label;
  const char* kind;
  bool is_fifo;
};

void PrintTo(const IrregularSimulator& c, std::ostream* out) { *out << c.label; }

class IrregularSimulators : public SmallEdgeRuns, public ::testing::WithParamInterface<IrregularSimulator> {};

// The program blocks every signal before it loads the simulator, so a run
// left waiting on a FIFO could only be killed; the FIFO is let go after a
// grace period so that such a fault fails the test instead of hanging it.
TEST_P(IrregularSimulators, EndTheRunAtOnceNamingWhatTheyAre) {
  const fs::path path = scratch() / GetParam().label;
  std::optional<qor_testing::FifoRelease> fifo_release;
  if (GetParam().is_fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fifo_release.emplace(path, std::chrono::seconds(20));
  } else {
    fs::create_directory(path);
  }
  const auto result = run({{"QOR_SIMULATOR", path.string()}});
  EXPECT_FALSE(fifo_release && fifo_release->released()) << "the run waited on the FIFO";
  // The operation is shown quoted, and the quotes around the path inside it escaped.
  const std::string shown = "\\\"" + path.string() + "\\\"";
  expect_failure(result, "Io { operation: \"load QOR simulator " + shown + " (" + shown + ": " + GetParam().kind +
                             ", not a regular file)\", source: Os { code: 80");
}

INSTANTIATE_TEST_SUITE_P(Cases, IrregularSimulators,
                         ::testing::Values(IrregularSimulator{"Fifo", "a FIFO", true},
                                           IrregularSimulator{"Directory", "a directory", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A trace on a full disk (a node like /dev/full) is given up with one line;
// the run itself passes.
TEST_F(SmallEdgeRuns, ATraceThatCannotBeWrittenIsSaidOnceAndTheRunPasses) {
  const fs::path full = scratch() / "full";
  if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0) << full;
  const auto result = run({{"QOR_SIMULATOR_TRACE", full.string()}});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
  EXPECT_EQ(result.standard_error, "qor-sim: trace: cannot write \"" + full.string() + "\": No space left on device\n");
}

// Simulator paths with a line break and an escape sequence: each failure
// stays one line and shows the path quoted, with nothing raw.
TEST_F(SmallEdgeRuns, ASimulatorPathWithControlCharactersIsShownQuoted) {
  const std::string missing = (scratch() / "missing").string();
  const auto result = run({{"QOR_SIMULATOR", missing + "/a\nFORGED\x1b[31m.so"}});
  const std::string shown = "\\\"" + missing + "/a\\\\nFORGED\\\\u{1b}[31m.so\\\"";
  expect_failure(result, "Io { operation: \"load QOR simulator " + shown + " (" + shown +
                             ": cannot open shared object file: No such file or directory)\", source: Os { code: 2");
  const std::string& err = result.standard_error;
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_TRUE(std::ranges::all_of(err, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); })) << err;
}

TEST_F(SmallEdgeRuns, ATracePathWithControlCharactersIsShownQuoted) {
  const std::string missing = (scratch() / "missing").string();
  const auto result = run({{"QOR_SIMULATOR_TRACE", missing + "/a\nFORGED\x1b[31m/t"}});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "qor-sim: trace: cannot open \"" + missing + "/a\\nFORGED\\u{1b}[31m/t\"\n");
}

struct TemporaryName {
  const char* label;
  std::string name;
  std::string shown;
};

void PrintTo(const TemporaryName& c, std::ostream* out) { *out << c.label; }

class ControlCharactersInTheTemporaryDirectory : public SmallEdgeRuns,
                                                 public ::testing::WithParamInterface<TemporaryName> {};

// Paths under TMPDIR appear in the log: a control character in it (C0, C1)
// and a byte that is not UTF-8 are shown escaped, one line per event, and
// never reach the terminal.
TEST_P(ControlCharactersInTheTemporaryDirectory, StayInsideOneLogLine) {
  const fs::path temporary = scratch() / GetParam().name;
  const auto result = run({{"TMPDIR", temporary.string()}});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;

  // The scratch path is ASCII, so every byte shown is printable ASCII.
  const std::string& out = result.standard_output;
  EXPECT_TRUE(std::ranges::all_of(out, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); })) << out;
  std::istringstream lines(out);
  std::vector<std::string> artifact_lines;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kernel artifact created") != std::string::npos) artifact_lines.push_back(line);
  }
  ASSERT_EQ(artifact_lines.size(), 1u) << out;
  const std::string shown = scratch().string() + "/" + GetParam().shown + "/qor-stack-host-e2e-" +
                            std::to_string(result.pid) + "/host-e2e";
  EXPECT_TRUE(artifact_lines[0].ends_with(" object=\"" + shown + ".o\" metadata=\"" + shown + ".json\""))
      << artifact_lines[0];
}

const TemporaryName temporary_names[] = {
    {"C0", "esc\x1b[31mred\nnext", R"(esc\u{1b}[31mred\nnext)"},
    {"C1", "csi\xc2\x9b" "31mred\xc2\x85next", R"(csi\u{9b}31mred\u{85}next)"},
    {"NotUtf8", "lone\x9b" "31mred\xc0\xaf", R"(lone\x9b31mred\xc0\xaf)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ControlCharactersInTheTemporaryDirectory, ::testing::ValuesIn(temporary_names),
                         [](const auto& info) { return std::string(info.param.label); });

class ControlCharactersInAFailure : public SmallEdgeRuns, public ::testing::WithParamInterface<TemporaryName> {};

// A failure names paths as log lines do, so that a character (\u{9b}) and a
// lone byte (\x9b) read apart and nothing reaches the terminal raw.
TEST_P(ControlCharactersInAFailure, IsShownAsLogLinesShowIt) {
  const fs::path temporary = scratch() / GetParam().name;
  fs::create_directory(temporary);
  fs::permissions(temporary, fs::perms::all);
  const auto result = run({{"TMPDIR", temporary.string()}});
  const std::string shown = "\"" + scratch().string() + "/" + GetParam().shown + "\"";
  expect_failure(result, "temporary directory " + shown + " is not safe: " + shown +
                             " may be written by others and is not sticky (mode 777); set TMPDIR elsewhere");
  const std::string& err = result.standard_error;
  EXPECT_TRUE(std::ranges::all_of(err, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); })) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlCharactersInAFailure, ::testing::ValuesIn(temporary_names),
                         [](const auto& info) { return std::string(info.param.label); });

// A standard stream closed at start. The program's own descriptors never
// take its number, so it stays closed: writes meant for it fail, and none
// lands in a file the program opened (the work directory's lock, the
// simulator's trace). The stand-in sorc notes where the program's
// descriptors 0 to 2 lead while it holds its work directory, and which of
// them the tool itself has: the tools see a closed stream closed.
struct ClosedStream {
  const char* label;
  const char* closing;
  std::vector<int> closed;
  // The report line, or the failure at it or at the fault.
  bool passes;
  // QOR_SIMULATOR_FAULT, when the run is to fail on the device.
  const char* fault = nullptr;
};

void PrintTo(const ClosedStream& c, std::ostream* out) { *out << c.label; }

class ClosedStreams : public SmallEdgeRuns, public ::testing::WithParamInterface<ClosedStream> {};

TEST_P(ClosedStreams, StayClosedForTheWholeRun) {
  const auto& row = GetParam();
  // The shell's own redirections would fill a closed 0, 1 or 2, so the
  // notes are written from a subshell, through descriptors 8 and 9.
  const fs::path sdk = sdk_with_sorc(
      "exec 8> \"$SCRATCH/program-descriptors\" 9> \"$SCRATCH/tool-descriptors\"\n"
      "(for n in 0 1 2; do echo \"$n $(readlink /proc/$PPID/fd/$n)\"; done >&8; ls /proc/$$/fd >&9)\n"
      "exec 8>&- 9>&-\n"
      "exec \"$real_sorc\" \"$@\"");
  const fs::path trace = scratch() / "simulator.trace";
  testing::Settings settings{{"SORVAN_SDK_ENABLED", sdk.string()},
                             {"SCRATCH", scratch().string()},
                             {"QOR_SIMULATOR_TRACE", trace.string()}};
  if (row.fault != nullptr) settings.emplace_back("QOR_SIMULATOR_FAULT", row.fault);
  const auto result = run_in_shell(std::string(row.closing) + " && exec \"$0\"", settings);
  const bool error_closed = std::ranges::find(row.closed, 2) != row.closed.end();
  if (row.passes) {
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
  } else if (error_closed) {
    EXPECT_EQ(result.status, testing::failed);
    EXPECT_EQ(result.standard_error, "");
  } else {
    expect_failure(result, "cannot write the report line: Os { code: 9, kind: EBADF");
  }
  const std::string traced = testing::read_file(trace);
  EXPECT_EQ(traced.find("hostBytes="), std::string::npos) << "the report went into the trace";
  EXPECT_EQ(traced.find(" INFO "), std::string::npos) << "the log went into the trace";
  EXPECT_EQ(traced.find("qor-sim: "), std::string::npos) << "standard error went into the trace";
  EXPECT_EQ(traced.find("qor-host-e2e: "), std::string::npos) << "standard error went into the trace";

  const std::string work = work_directory(result).string();
  std::istringstream program(testing::read_file(scratch() / "program-descriptors"));
  int noted = 0;
  for (std::string line; std::getline(program, line); ++noted) {
    EXPECT_NE(line.substr(2), work) << "descriptor " << line[0] << " is the work directory's lock";
  }
  EXPECT_EQ(noted, 3) << "sorc noted the program's descriptors";
  std::istringstream tool(testing::read_file(scratch() / "tool-descriptors"));
  std::vector<int> tool_descriptors;
  for (int descriptor = 0; tool >> descriptor;) tool_descriptors.push_back(descriptor);
  EXPECT_NE(std::ranges::find(tool_descriptors, 9), tool_descriptors.end()) << "sorc noted its own descriptors";
  for (const int closed : row.closed) {
    EXPECT_EQ(std::ranges::find(tool_descriptors, closed), tool_descriptors.end())
        << "sorc was started with descriptor " << closed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedStreams,
    ::testing::Values(ClosedStream{"StandardInput", "exec <&-", {0}, true},
                      ClosedStream{"StandardOutput", "exec >&-", {1}, false},
                      ClosedStream{"StandardError", "exec 2>&-", {2}, true},
                      ClosedStream{"StandardInputAndOutput", "exec <&- >&-", {0, 1}, false},
                      ClosedStream{"AllThree", "exec <&- >&- 2>&-", {0, 1, 2}, false},
                      ClosedStream{"StandardInputAndErrorWithADeviceFault", "exec <&- 2>&-", {0, 2}, false,
                                   "completion-not-stored"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor_host_e2e
