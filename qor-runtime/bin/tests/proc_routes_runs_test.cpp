// Routes through /proc to a directory: the current directory's link, a
// descriptor's link, ".." after them. A directory reached so is judged with
// every directory above it as it would be judged when reached by name,
// however far up they go; where the way up cannot be seen the run stops; and
// a link that another process holds under some number is that process's
// descriptor, not the program's own.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int far_below_depth = 3000;

// Makes `depth` directories "d", each in the one before, below `top`,
// through a descriptor held at each level, as no path names the deepest.
bool make_directories_below(const fs::path& top, int depth) {
  int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && at >= 0; ++level) {
    const int below = ::mkdirat(at, "d", 0700) == 0 ? ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(at);
    at = below;
  }
  return at >= 0 && ::close(at) == 0;
}

// A shell command that goes down `depth` directories "d", a few hundred at a
// time so that each step's path stays short.
std::string going_down(int depth) {
  constexpr int step = 500;
  std::string command = "true";
  for (int done = 0; done < depth; done += step) {
    std::string names;
    for (int level = done; level < std::min(depth, done + step); ++level) names += "d/";
    command += " && cd -P " + names;
  }
  return command;
}

// The run starts 3,000 directories below "place", far past any depth a path
// can name, with TMPDIR the current directory's link: the climb goes all the
// way up, and "place" gets the verdict it gets by name. One tree serves every
// row, as removing thousands of directories takes seconds on some disks.
class FarBelow : public HostE2e {};

TEST_F(FarBelow, ThePlaceAboveIsJudgedAsByName) {
  const struct {
    const char* label;
    fs::perms place_mode;
    const char* refusal;
  } rows[] = {
      // Guard: the user's own directory in the temporary directory.
      {"own", fs::perms::owner_all, nullptr},
      {"group-writable", fs::perms(0775), "\"{scratch}/place\" may be written by others and is not sticky (mode 775)"},
  };
  fs::create_directory(scratch() / "place");
  ASSERT_TRUE(make_directories_below(scratch() / "place", far_below_depth))
      << "cannot make the directories: " << std::strerror(errno);
  const std::string script = "cd \"$SCRATCH/place\" && " + going_down(far_below_depth) + " && exec \"$0\"";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fs::permissions(scratch() / "place", row.place_mode);
    const auto result = run_in_shell(script, {{"SCRATCH", scratch().string()}, {"TMPDIR", "/proc/self/cwd"}});
    if (row.refusal == nullptr) {
      EXPECT_EQ(result.status, 0) << result.standard_error;
      EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
    } else {
      expect_failure(result, "temporary directory \"/proc/self/cwd\" is not safe: " +
                                 in_scratch(row.refusal, scratch()) + "; set TMPDIR elsewhere");
    }
  }
}

// A directory of the user's own in "place", a directory others may write,
// reached through the current directory's link, where the climb from there
// cannot see what stands above a directory: the run stops before it makes
// anything, naming that directory and the kernel's error.
struct HiddenWayUp {
  const char* label;
  // Runs in "place" and leaves the shell in the directory TMPDIR leads to,
  // `stands_in`.
  const char* script;
  const char* stands_in;
  const char* unseen;
  const char* error;
  bool limits_descriptors = false;
};

void PrintTo(const HiddenWayUp& c, std::ostream* out) { *out << c.label; }

const HiddenWayUp hidden_ways_up[] = {
    {"UnsearchableDirectoryOfTheUsersOwn", "mkdir -m 0700 hidden hidden/tmp && cd hidden/tmp && chmod 0600 ..",
     "place/hidden/tmp", "{scratch}/place/hidden", "Os { code: 13, kind: EACCES, message: \"Permission denied\" }"},
    // Descriptors 0 to 4: the walk holds 3 and 4 when it starts to climb.
    {"DescriptorLimitOfFive", "mkdir -m 0700 tmp && cd tmp && exec 3>&- 4>&- && ulimit -n 5", "place/tmp",
     "{scratch}/place/tmp", "Os { code: 24, kind: EMFILE, message: \"Too many open files\" }", true},
};

class ClimbWithoutAView : public HostE2e, public ::testing::WithParamInterface<HiddenWayUp> {};

TEST_P(ClimbWithoutAView, StopsBeforeAnythingIsMade) {
  const auto& row = GetParam();
  if (const auto reason = qor_testing::sanitizers_need_descriptors(); reason && row.limits_descriptors) {
    GTEST_SKIP() << *reason;
  }
  // Root searches every directory; the run goes without that power.
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run root without its powers";
  const std::string without_powers = root ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
  const auto result = run_in_shell(
      std::string("cd \"$SCRATCH\" && mkdir -m 0775 place && chmod 0775 place && cd place && ") + row.script +
          " && exec " + without_powers + "\"$0\"",
      {{"SCRATCH", scratch().string()}, {"TMPDIR", "/proc/self/cwd"}});
  std::error_code ignored;
  fs::permissions(scratch() / "place" / "hidden", fs::perms::owner_all, ignored);
  if (root && result.standard_error.starts_with("setpriv:")) {
    GTEST_SKIP() << "the kernel would not take root's powers away: " << result.standard_error;
  }
  expect_failure(result, "temporary directory \"/proc/self/cwd\" is not safe: what stands above \"" +
                             in_scratch(row.unseen, scratch()) + "\" cannot be seen: " + row.error +
                             "; set TMPDIR elsewhere");
  EXPECT_TRUE(fs::is_empty(scratch() / row.stands_in));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClimbWithoutAView, ::testing::ValuesIn(hidden_ways_up),
                         [](const auto& info) { return std::string(info.param.label); });

// One directory mounted in a second place stands below other directories
// there, even where it is mounted onto a directory below itself, and only
// the mount tells those places apart. In the user's own user and mount
// namespace a directory of the user's own is mounted below "theirs", a
// directory others may write, and the run starts there: it is judged by
// what stands above it there, whether the kernel gives mount ids through
// statx, only through /proc/self/fdinfo (statx refused, as before Linux
// 5.8), or not at all (that covered too). Without mount ids no directory
// counts as judged before, or as a root, by its device and inode alone.
enum class MountIds { statx, fdinfo_only, none };

struct MountedAgain {
  const char* label;
  // Runs in the scratch directory inside the namespace and leaves the shell
  // where the run starts.
  const char* mount;
  const char* tmpdir;
  MountIds ids;
  // What the refusal says is not safe, or null where the run passes.
  const char* refusal;
};

void PrintTo(const MountedAgain& c, std::ostream* out) { *out << c.label; }

constexpr const char* mounted_below_theirs =
    "mkdir -m 0700 own && ln -s /proc/self/cwd own/here && mkdir -m 0775 theirs && chmod 0775 theirs && "
    "mkdir theirs/mounted && mount --bind own theirs/mounted && cd theirs/mounted";
constexpr const char* mounted_onto_its_own_subdirectory =
    "mkdir -m 0775 theirs && chmod 0775 theirs && mkdir -m 0700 theirs/own theirs/own/sub && "
    "mount --bind theirs/own theirs/own/sub && cd theirs/own/sub";
constexpr const char* theirs_refused = "\"{scratch}/theirs\" may be written by others and is not sticky (mode 775)";

const MountedAgain mounted_again[] = {
    {"BelowAnotherDirectory", mounted_below_theirs, "{scratch}/own/here", MountIds::statx, theirs_refused},
    {"BelowAnotherDirectoryWithoutStatx", mounted_below_theirs, "{scratch}/own/here", MountIds::fdinfo_only,
     theirs_refused},
    {"BelowAnotherDirectoryWithoutMountIds", mounted_below_theirs, "{scratch}/own/here", MountIds::none,
     theirs_refused},
    {"OntoItsOwnSubdirectory", mounted_onto_its_own_subdirectory, "/proc/self/cwd", MountIds::statx, theirs_refused},
    {"OntoItsOwnSubdirectoryWithoutStatx", mounted_onto_its_own_subdirectory, "/proc/self/cwd",
     MountIds::fdinfo_only, theirs_refused},
    {"OntoItsOwnSubdirectoryWithoutMountIds", mounted_onto_its_own_subdirectory, "/proc/self/cwd", MountIds::none,
     "what stands above \"{scratch}/theirs/own/sub\" cannot be seen: it has the same device and inode as the "
     "directory above it, and no mount id tells them apart"},
    // Guard: without mount ids the climb still knows the root.
    {"NowhereElseWithoutMountIds", "mkdir -m 0700 own && cd own", "/proc/self/cwd", MountIds::none, nullptr},
};

// The end of the script in the namespace: starts the program where statx
// gives no mount id, or /proc/self/fdinfo none either.
std::string started_with(MountIds ids) {
  const std::string without_statx =
      "exec \"$REFUSE_CALL\" " + std::to_string(SYS_statx) + " " + std::to_string(ENOSYS) + " \"$0\"";
  switch (ids) {
    case MountIds::statx:
      return "exec \"$0\"";
    case MountIds::fdinfo_only:
      return without_statx;
    case MountIds::none:
      return "mount -t tmpfs none /proc/$$/fdinfo && " + without_statx;
  }
  return {};
}

class MountedTwice : public HostE2e, public ::testing::WithParamInterface<MountedAgain> {};

TEST_P(MountedTwice, IsJudgedByWhatStandsAboveWhereItIsReached) {
  const auto& row = GetParam();
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is needed to make a mount namespace";
  const auto probe = testing::run_program("/usr/bin/unshare", {"-rm", "true"}, {}, scratch());
  if (probe.status != 0) {
    GTEST_SKIP() << "the kernel does not let this user make its own user and mount namespace: "
                 << probe.standard_error;
  }
  const std::string tmpdir = in_scratch(row.tmpdir, scratch());
  const auto result =
      run_in_shell(std::string("cd \"$SCRATCH\" && exec unshare -rm /bin/sh -c '") + row.mount + " && " +
                       started_with(row.ids) + "' \"$0\"",
                   {{"SCRATCH", scratch().string()}, {"TMPDIR", tmpdir}, {"REFUSE_CALL", QOR_E2E_REFUSE_CALL}});
  if (result.status == 125 && result.standard_error.starts_with("refuse-call: seccomp")) {
    GTEST_SKIP() << "the kernel would not refuse calls to the program: " << result.standard_error;
  }
  if (row.refusal == nullptr) {
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
  } else {
    expect_failure(result, "temporary directory \"" + tmpdir + "\" is not safe: " +
                               in_scratch(row.refusal, scratch()) + "; set TMPDIR elsewhere");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedTwice, ::testing::ValuesIn(mounted_again),
                         [](const auto& info) { return std::string(info.param.label); });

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
