// The SDK setting names the tools as the program sees them, although the
// tools start in the work directory: a setting through /proc, or through a
// link that leads there, reaches the SDK below the program's own current
// directory. An SDK whose sorc is missing or may not be run stops the run
// with a message naming sorc and its path.
#include "host_e2e_fixture.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>

#include <sched.h>

#include <filesystem>
#include <string>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::default_report;
using testing::expect_failure;
using testing::expect_report;
using testing::HostE2e;
using testing::in_scratch;

class ToolPathRuns : public HostE2e {};

// The SDK is "sdk" in the scratch directory, the program's current
// directory; `script` runs there before the program starts.
struct SdkRoute {
  const char* label;
  const char* script;
  const char* setting;  // {scratch} stands for the scratch directory
};

void PrintTo(const SdkRoute& c, std::ostream* out) { *out << c.label; }

class SdkSettingsThroughProc : public HostE2e, public ::testing::WithParamInterface<SdkRoute> {};

TEST_P(SdkSettingsThroughProc, NameTheSdkTheProgramSees) {
  sdk_with_sorc("exec \"$real_sorc\" \"$@\"");
  const auto result = run_in_shell(std::string("cd \"$SCRATCH\" && ") + GetParam().script + " && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()},
                                    {"SORVAN_SDK_ENABLED", in_scratch(GetParam().setting, scratch())}});
  expect_report(result, work_directory(result), default_report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdkSettingsThroughProc,
    ::testing::Values(
        SdkRoute{"CurrentDirectory", "true", "/proc/self/cwd/sdk"},
        SdkRoute{"ThreadsCurrentDirectory", "true", "/proc/thread-self/cwd/sdk"},
        SdkRoute{"LinkToTheCurrentDirectory", "ln -s /proc/self/cwd/sdk link", "{scratch}/link"},
        // The tools' own names are links into the current directory.
        SdkRoute{"ToolsLinkedIntoTheCurrentDirectory",
                 "mkdir -p linked/bin && for name in sorc sor-objdump qor; do "
                 "ln -s \"/proc/self/cwd/sdk/bin/$name\" \"linked/bin/$name\" || exit; done",
                 "{scratch}/linked"}),
    [](const auto& info) { return std::string(info.param.label); });

// An SDK root whose sorc cannot be started: `script` changes "sdk" in the
// scratch directory.
struct BrokenSdk {
  const char* label;
  const char* script;
  const char* message;  // {scratch} stands for the scratch directory
};

void PrintTo(const BrokenSdk& c, std::ostream* out) { *out << c.label; }

class BrokenSdks : public HostE2e, public ::testing::WithParamInterface<BrokenSdk> {};

TEST_P(BrokenSdks, StopTheRunNamingTheToolAndItsPath) {
  const auto sdk = sdk_with_sorc("exec \"$real_sorc\" \"$@\"");
  const auto result = run_in_shell(std::string("cd \"$SCRATCH\" && ") + GetParam().script + " && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()}, {"SORVAN_SDK_ENABLED", sdk.string()}});
  expect_failure(result, in_scratch(GetParam().message, scratch()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenSdks,
    ::testing::Values(
        BrokenSdk{"WithoutSorc", "rm sdk/bin/sorc",
                  "static_runtime.S\" failed: Io(starting sorc \"{scratch}/sdk/bin/sorc\": Os { code: 2, message: "
                  "\"No such file or directory\" })"},
        // Not even root may run a file without an execute bit.
        BrokenSdk{"WithASorcThatMayNotBeRun", "chmod 0644 sdk/bin/sorc",
                  "static_runtime.S\" failed: Io(starting sorc \"{scratch}/sdk/bin/sorc\": Os { code: 13, message: "
                  "\"Permission denied\" })"}),
    [](const auto& info) { return std::string(info.param.label); });

// Guard: without /proc the tools get an absolute SDK setting as it is, and
// the run passes. An empty file system covers /proc in a mount namespace of
// the run's own: unlike unmounting it, that is allowed in a user namespace
// too, where /proc is locked to the mounts above it.
TEST_F(ToolPathRuns, AbsoluteSdkSettingRunsWithoutProc) {
  if (const auto reason = qor_testing::sanitizers_need_proc()) GTEST_SKIP() << *reason;
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare tool to hide /proc in a mount namespace";
  if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) GTEST_SKIP() << *missing;
  const auto probe =
      testing::run_program("/usr/bin/unshare", {"-m", "mount", "-t", "tmpfs", "none", "/proc"}, {}, scratch());
  if (probe.status != 0) GTEST_SKIP() << "the kernel does not let the suite hide /proc: " << probe.standard_error;
  const auto result = run_in_shell("exec unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\"' \"$0\"");
  expect_report(result, work_directory(result), default_report);
}

// The directories handed to the tools sit above the numbers a shell script
// names, where such numbers are free; under a descriptor limit that leaves
// none, they are handed where they are, and the run goes on as it did before
// the tools were handed any.
TEST_F(ToolPathRuns, RunsUnderADescriptorLimitBelowTheHandedNumbers) {
  if (const auto reason = qor_testing::sanitizers_need_descriptors()) GTEST_SKIP() << *reason;
  const auto result = run_in_shell("ulimit -n 9 && exec \"$0\"");
  expect_report(result, work_directory(result), default_report);
}

}  // namespace
}  // namespace qor_host_e2e
