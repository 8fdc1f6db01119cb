// The end-to-end suite's fixture: each test gets a scratch directory of its
// own (its temporary directory inside), runs qor-host-e2e there on the device
// simulator and judges the run as a user would.
#pragma once

#include "program_run.hpp"

#include <qor/testing/powers.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor_host_e2e::testing {

// A setting is set to its value, or removed from the base environment.
using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline constexpr int failed = 101;
inline constexpr const char* default_report = "hostBytes=64 h2d=PASS exchange=SKIP d2h=PASS";

class HostE2e : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program's system temporary directory, where its work directory goes.
  std::filesystem::path temporary() const { return scratch_ / "tmp"; }
  std::filesystem::path scratch() const { return scratch_; }
  std::filesystem::path work_directory(const ProgramRun& run) const;

  // The program's environment: the simulator, the SDK, the temporary
  // directory and no colour, changed by `settings`.
  std::map<std::string, std::string> environment(const Settings& settings) const;

  ProgramRun run(const Settings& settings, const std::vector<std::string>& arguments = {}) const;
  // Runs `script` with /bin/sh, the program's path as $0, so that the script
  // can prepare the process (limits, files named after its pid $$) and then
  // `exec "$0"`.
  ProgramRun run_in_shell(const std::string& script, const Settings& settings = {}) const;

  // An SDK root in the scratch directory whose sorc is `script`, run by
  // /bin/sh with the compiler's arguments; "$real_sorc" is the real one. The
  // program starts sorc while it holds its work directory, so the script can
  // look at the running program ($PPID) and change its files.
  std::filesystem::path sdk_with_sorc(const std::string& script) const;

 private:
  std::filesystem::path scratch_;
};

// What keeps a test from running the program as `user`: becoming that user,
// or that user reaching the checkout's sources and build tree, which the run
// needs (a checkout below /root is out of every other user's reach).
qor_testing::MissingPower missing_power_to_run_as(uid_t user);

bool has_line(const std::string& text, const std::string& line);

// The text with every "{scratch}" in it standing for the scratch directory.
std::string in_scratch(std::string text, const std::filesystem::path& scratch);

// The tile list "first,first+1,...,last".
std::string tile_range(int first, int last);

// The report line, exit status 0, nothing on standard error and no work
// directory left behind.
void expect_report(const ProgramRun& run, const std::filesystem::path& work, const std::string& report);

// Exit status 101 with the message in the last line on standard error (the
// simulator may write its own lines before it) and no report.
void expect_failure(const ProgramRun& run, const std::string& message);

}  // namespace qor_host_e2e::testing
