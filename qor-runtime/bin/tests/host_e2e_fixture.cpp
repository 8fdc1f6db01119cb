/*
 * Implements the end-to-end fixture and its checks. SetUp gives each test a fresh scratch
 * directory named after the process and the test, with the `tmp` directory that becomes the
 * program's TMPDIR; `environment` lays a test's settings over a fixed base; `run` and
 * `run_in_shell` start the program with it. `expect_report` and `expect_failure` judge the
 * finished run, and TearDown deletes the scratch directory only when the test passed, so a failure
 * keeps it for inspection.
 */
#include "host_e2e_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qor_host_e2e::testing {

namespace fs = std::filesystem;

void HostE2e::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have '/' in their suite and test names; left in, it would make nested
  // directories.
  std::ranges::replace(name, '/', '_');
  // The pid keeps suite processes run at once apart; remove_all clears what a failed earlier run
  // with the same pid and test left.
  scratch_ = fs::temp_directory_path() / ("qor-host-e2e-suite-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(scratch_);
  fs::create_directories(temporary());
  // The program refuses a temporary directory under a directory others may
  // write, so the suite's own must not depend on the umask it was started with.
  const auto only_the_owner_writes = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  // Both directories get mode 0755 whatever the umask.
  fs::permissions(scratch_, only_the_owner_writes);
  fs::permissions(temporary(), only_the_owner_writes);
}

void HostE2e::TearDown() {
  if (!HasFailure()) fs::remove_all(scratch_);
}

// Must match the name the program gives its own work directory: its pid under the temporary
// directory.
fs::path HostE2e::work_directory(const ProgramRun& run) const {
  return temporary() / ("qor-stack-host-e2e-" + std::to_string(run.pid));
}

std::map<std::string, std::string> HostE2e::environment(const Settings& settings) const {
  std::map<std::string, std::string> environment{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TMPDIR", temporary().string()},
      {"NO_COLOR", "1"},
      {"SORVAN_SDK_ENABLED", QOR_E2E_SDK_ROOT},
      {"QOR_CONFIG", QOR_E2E_CONFIG},
      {"QOR_SIMULATOR", QOR_E2E_SIMULATOR},
  };
  // Settings apply in order, so a later entry for the same name wins; nullopt removes the
  // variable, erasing an absent one does nothing, and "" sets it empty, which the modes use as a
  // switch.
  for (const auto& [name, value] : settings) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  return environment;
}

ProgramRun HostE2e::run(const Settings& settings, const std::vector<std::string>& arguments) const {
  return run_program(QOR_E2E_PROGRAM, arguments, environment(settings), scratch_);
}

ProgramRun HostE2e::run_in_shell(const std::string& script, const Settings& settings) const {
  // With `sh -c`, the argument after the script becomes $0, here the program's path.
  return run_program("/bin/sh", {"-c", script, QOR_E2E_PROGRAM}, environment(settings), scratch_);
}

// Call at most once per test: the symlink calls throw if the links already exist.
fs::path HostE2e::sdk_with_sorc(const std::string& script) const {
  const fs::path real = QOR_E2E_SDK_ROOT;
  const fs::path root = scratch_ / "sdk";
  fs::create_directories(root / "bin");
  fs::create_directory_symlink(real / "bin" / "qor", root / "bin" / "qor");
  fs::create_symlink(real / "bin" / "sor-objdump", root / "bin" / "sor-objdump");
  // The real sorc's path goes in single quotes as `real_sorc`, then the test's script; mode 0755
  // below makes the file executable.
  std::ofstream(root / "bin" / "sorc") << "#!/bin/sh\nreal_sorc='" << (real / "bin" / "sorc").string() << "'\n"
                                       << script << "\n";
  fs::permissions(root / "bin" / "sorc", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  return root;
}

qor_testing::MissingPower missing_power_to_run_as(uid_t user) {
  return qor_testing::out_of_reach_for(user, {QOR_E2E_SOURCE_DIR, QOR_E2E_BUILD_DIR, QOR_E2E_PROGRAM});
}

// Whole-line matches only: getline drops each '\n', so "a\nb\n" has the lines "a" and "b".
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string current; std::getline(lines, current);) {
    if (current == line) return true;
  }
  return false;
}

std::string in_scratch(std::string text, const fs::path& scratch) {
  const std::string marker = "{scratch}";
  // The search resumes where the replacement starts. Example: "{scratch}/x" with scratch /tmp/s
  // gives "/tmp/s/x".
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), scratch.string());
  }
  return text;
}

// tile_range(3, 5) is "3,4,5"; with last below first the list is just `first`.
std::string tile_range(int first, int last) {
  std::string list = std::to_string(first);
  for (int tile = first + 1; tile <= last; ++tile) list += "," + std::to_string(tile);
  return list;
}

void expect_report(const ProgramRun& run, const fs::path& work, const std::string& report) {
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_TRUE(has_line(run.standard_output, report)) << run.standard_output;
  EXPECT_EQ(run.standard_error, "");
  // Success must also remove the run's work directory.
  EXPECT_FALSE(fs::exists(work));
}

void expect_failure(const ProgramRun& run, const std::string& message) {
  EXPECT_EQ(run.status, failed);
  const std::string& err = run.standard_error;
  // Searching back from size-2 skips stderr's final '\n'. For "a\nb\n" (size 4) rfind finds the
  // '\n' at 1 and the last line is "b\n"; with no earlier newline the whole text is the last line,
  // and empty stderr gives "".
  const auto line_start = err.rfind('\n', err.empty() ? 0 : err.size() - 2);
  const std::string last_line = err.substr(line_start == std::string::npos ? 0 : line_start + 1);
  EXPECT_TRUE(last_line.starts_with("qor-host-e2e: ")) << err;
  EXPECT_NE(last_line.find(message), std::string::npos) << err;
  EXPECT_EQ(run.standard_output.find("hostBytes="), std::string::npos) << run.standard_output;
}

}  // namespace qor_host_e2e::testing
