// qor-host-e2e against a device simulator that injects one fault
// (QOR_SIMULATOR_FAULT): every fault must end the run with the runner's or the
// driver's own message and exit status 101, the simulator naming the fault on
// standard error, and the host must release everything it attached before it
// closes the device, which the simulator's trace shows at the close.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

constexpr int failed = 101;

std::vector<std::string> lines_of(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  return lines_of(in);
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> found;
  std::ranges::copy_if(lines, std::back_inserter(found), [&](const std::string& l) { return l.starts_with(start); });
  return found;
}

class FaultRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::ranges::replace(name, '/', '_');
    scratch_ = fs::temp_directory_path() / ("qor-host-e2e-faults-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "tmp");
  }

  void TearDown() override {
    if (!HasFailure()) fs::remove_all(scratch_);
  }

  // The default direct test on the simulator with `fault` injected, traced.
  ProgramRun run(const std::string& fault) const {
    return run_program(QOR_E2E_PROGRAM, {},
                       {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                        {"TMPDIR", (scratch_ / "tmp").string()},
                        {"NO_COLOR", "1"},
                        {"SORVAN_SDK_ENABLED", QOR_E2E_SDK_ROOT},
                        {"QOR_CONFIG", QOR_E2E_CONFIG},
                        {"QOR_SIMULATOR", QOR_E2E_SIMULATOR},
                        {"QOR_SIMULATOR_FAULT", fault},
                        {"QOR_SIMULATOR_TRACE", trace().string()}},
                       scratch_);
  }

  fs::path trace() const { return scratch_ / "simulator.trace"; }

  fs::path work_directory(const ProgramRun& run) const {
    return scratch_ / "tmp" / ("qor-stack-host-e2e-" + std::to_string(run.pid));
  }

  // The trace's close lines: the device was closed, and with nothing left
  // attached ("no attachment left"; a leak names the indices instead).
  void expect_closed_with_nothing_attached() const {
    std::ifstream file(trace());
    const auto closes = lines_starting(lines_of(file), "dev close ");
    ASSERT_EQ(closes.size(), 1u) << "the device is closed once";
    EXPECT_TRUE(closes[0].ends_with(": no attachment left")) << closes[0];
  }

 private:
  fs::path scratch_;
};

struct FaultCase {
  const char* fault;
  // What follows "qor-host-e2e: the device run failed: ", from its start.
  const char* message;
  // A part of the runner's diagnostics that shows the fault; empty: none.
  const char* detail;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class InjectedFault : public FaultRuns, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFault, EndsTheRunWithItsMessageAndReleasesEverything) {
  const FaultCase& c = GetParam();
  const auto result = run(c.fault);

  EXPECT_EQ(result.status, failed) << result.standard_error;
  EXPECT_EQ(result.standard_output.find("hostBytes="), std::string::npos);
  const auto errors = lines_of(result.standard_error);
  const auto failures = lines_starting(errors, "qor-host-e2e: ");
  ASSERT_EQ(failures.size(), 1u) << result.standard_error;
  EXPECT_TRUE(failures[0].starts_with(std::string("qor-host-e2e: the device run failed: ") + c.message))
      << failures[0];
  EXPECT_NE(failures[0].find(c.detail), std::string::npos) << failures[0];

  const auto simulator = lines_starting(errors, "qor-sim: ");
  ASSERT_EQ(simulator.size(), 1u) << result.standard_error;
  EXPECT_TRUE(simulator[0].starts_with(std::string("qor-sim: injected fault ") + c.fault + ": ")) << simulator[0];

  expect_closed_with_nothing_attached();
  EXPECT_TRUE(fs::exists(work_directory(result))) << "a failed run keeps its work directory";
}

// The mark and handshake faults cost the driver's fixed 10-second waits.
INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedFault,
    ::testing::Values(
        FaultCase{"mark-never-taken",
                  "Timeout(\"bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1\")", ""},
        FaultCase{"handshake-never-acknowledged",
                  "\"generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, observed 1; "
                  "supervisor states: ",
                  "1=1472 [0, 1, 2, 3, 4, 5, 6, 7]"},
        FaultCase{"tile-never-completes", "\"host graph did not complete; supervisor states: ",
                  "2=1 [0], 3=1471 [1, 2, 3, 4, 5, 6, 7, 8], errors=0, pc=[\\\"0:0x4c074\\\""},
        FaultCase{"completion-not-stored", "\"host graph reached its completion trap before storing completion\"", ""},
        FaultCase{"attach-refused",
                  "\"generated host startup rendezvous: attach host buffer: Cannot allocate memory (os error 12); "
                  "supervisor states: ",
                  "; device outputs: input@0:0x53fc0="}),
    [](const auto& info) {
      std::string name = info.param.fault;
      std::erase(name, '-');
      return name;
    });

// A fault the simulator does not know is named once and nothing is injected.
TEST_F(FaultRuns, UnknownFaultIsNamedAndTheRunPasses) {
  const auto result = run("tile-never-complete");
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find("hostBytes=64 h2d=PASS exchange=SKIP d2h=PASS\n"), std::string::npos);
  const auto errors = lines_of(result.standard_error);
  ASSERT_EQ(errors.size(), 1u) << result.standard_error;
  EXPECT_TRUE(errors[0].starts_with("qor-sim: QOR_SIMULATOR_FAULT: unknown fault \"tile-never-complete\", none injected"))
      << errors[0];
  expect_closed_with_nothing_attached();
}

}  // namespace
}  // namespace qor_host_e2e
