// Routes through /proc to a directory: the current directory's link, a
// descriptor's link, ".." after them. A directory reached so is judged with
// every directory above it as it would be judged when reached by name, and a
// link that another process holds under some number is that process's
// descriptor, not the program's own.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::default_report;
using testing::expect_failure;
using testing::expect_report;
using testing::HostE2e;
using testing::in_scratch;

// A directory "place/tmp" of the user's own, 0700, in the scratch directory,
// with "place" as the layout makes it; the refusal names the directory that
// fails, or is null where the run passes. Another user is 4343.
struct Layout {
  const char* label;
  const char* script;
  const char* refusal;
  bool of_another_user;
};

// How TMPDIR reaches "place/tmp"; the script runs in the scratch directory
// before the program starts.
struct Route {
  const char* label;
  const char* script;
  const char* tmpdir;
};

void PrintTo(const Layout& c, std::ostream* out) { *out << c.label; }
void PrintTo(const Route& c, std::ostream* out) { *out << c.label; }

const Layout layouts[] = {
    {"AnotherUsersParent", "mkdir -m 0755 place && chown 4343 place", "\"{scratch}/place\" belongs to user 4343",
     true},
    {"GroupWritableParent", "mkdir -m 0775 place && chmod 0775 place",
     "\"{scratch}/place\" may be written by others and is not sticky (mode 775)", false},
    // Guards: what a user may name runs by every route.
    {"StickySharedParent", "mkdir -m 1777 place && chmod 1777 place", nullptr, false},
    {"OwnParent", "mkdir -m 0700 place", nullptr, false},
};

const Route routes[] = {
    {"ByName", "true", "{scratch}/place/tmp"},
    {"ThroughTheCurrentDirectory", "cd place/tmp", "/proc/self/cwd"},
    {"ThroughADescriptor", "exec 7< place/tmp", "/dev/fd/7"},
    {"BackUpFromBelow", "mkdir -m 0700 place/tmp/below && cd place/tmp/below", "/proc/self/cwd/.."},
    {"BackUpFromBelowByName", "mkdir -m 0700 place/tmp/below", "{scratch}/place/tmp/below/.."},
};

class SameVerdictByEveryRoute : public HostE2e,
                                public ::testing::WithParamInterface<std::tuple<Layout, Route>> {};

TEST_P(SameVerdictByEveryRoute, ForTheTemporaryDirectory) {
  const auto& [layout, route] = GetParam();
  if (layout.of_another_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(qor_testing::another_user)) {
      GTEST_SKIP() << *missing;
    }
  }
  const std::string tmpdir = in_scratch(route.tmpdir, scratch());
  const auto result = run_in_shell(std::string("cd \"$SCRATCH\" && ") + layout.script +
                                       " && mkdir -m 0700 place/tmp && " + route.script + " && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()}, {"TMPDIR", tmpdir}});
  const fs::path work = scratch() / "place" / "tmp" / ("qor-stack-host-e2e-" + std::to_string(result.pid));
  if (layout.refusal == nullptr) {
    expect_report(result, work, default_report);
  } else {
    expect_failure(result, "temporary directory \"" + tmpdir + "\" is not safe: " +
                               in_scratch(layout.refusal, scratch()) + "; set TMPDIR elsewhere");
    EXPECT_FALSE(fs::exists(work));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SameVerdictByEveryRoute,
                         ::testing::Combine(::testing::ValuesIn(layouts), ::testing::ValuesIn(routes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + std::get<1>(info.param).label;
                         });

// One directory mounted in a second place stands below other directories
// there: reached through the current directory's link where it is mounted
// below another user's directory, it is judged by what stands above it
// there, even after the walk passed it where it is the user's own.
class MountedTwice : public HostE2e {};

TEST_F(MountedTwice, IsJudgedByWhatStandsAboveWhereItIsReached) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare tool to make a mount namespace";
  if (const auto missing = qor_testing::missing_power_to_give_files_to(qor_testing::another_user)) {
    GTEST_SKIP() << *missing;
  }
  if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) GTEST_SKIP() << *missing;
  const std::string tmpdir = (scratch() / "own" / "here").string();
  const auto result = run_in_shell(
      "cd \"$SCRATCH\" && mkdir -m 0700 own && ln -s /proc/self/cwd own/here && mkdir -m 0755 theirs && "
      "mkdir theirs/mounted && chown 4343 theirs && "
      "exec unshare -m sh -c 'mount --bind own theirs/mounted && cd theirs/mounted && exec \"$0\"' \"$0\"",
      {{"SCRATCH", scratch().string()}, {"TMPDIR", tmpdir}});
  expect_failure(result, "temporary directory \"" + tmpdir + "\" is not safe: \"" + (scratch() / "theirs").string() +
                             "\" belongs to user 4343; set TMPDIR elsewhere");
}

// Another process holds descriptors 3 to 9 on a directory of the user's, and
// the run names them through that process's /proc directory: whichever of
// those numbers the program's own descriptors have meanwhile, the links are
// the other process's, and the run passes.
class AnotherProcessesDescriptors : public HostE2e, public ::testing::WithParamInterface<int> {};

TEST_P(AnotherProcessesDescriptors, AreFollowedLikeAnyOtherLinkInProc) {
  const std::string number = std::to_string(GetParam());
  fs::create_directory(scratch() / "mine");
  fs::permissions(scratch() / "mine", fs::perms::owner_all);
  // The holder gets the descriptors as it is forked, so they stand before
  // the program starts; the shell closes its own copies.
  const std::string script =
      "exec 3<\"$SCRATCH/mine\" 4<&3 5<&3 6<&3 7<&3 8<&3 9<&3\n"
      "sleep 60 &\n"
      "holder=$!\n"
      "echo $holder > \"$SCRATCH/holder\"\n"
      "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-\n"
      "export TMPDIR=/proc/$holder/fd/$N QOR_HOST_TEST_PACKAGE=/proc/$holder/fd/$N/app.qorpkg\n"
      "exec \"$0\"";
  const auto result = run_in_shell(script, {{"SCRATCH", scratch().string()}, {"N", number}});
  const pid_t holder = std::stoi(testing::read_file(scratch() / "holder"));
  ::kill(holder, SIGKILL);
  expect_report(result, scratch() / "mine" / ("qor-stack-host-e2e-" + std::to_string(result.pid)), default_report);
  EXPECT_FALSE(testing::read_file(scratch() / "mine" / "app.qorpkg").empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, AnotherProcessesDescriptors, ::testing::Range(3, 10),
                         [](const auto& info) { return "Number" + std::to_string(info.param); });

}  // namespace
}  // namespace qor_host_e2e
