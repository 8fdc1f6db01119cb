// qor-host-e2e's work directory on a shared machine: the directories above
// it must be ones nobody else can change, and one directory serves one live
// run at a time, even for runs in other pid namespaces that share the
// temporary directory and so the directory's name. A finishing run removes
// the directory it holds, not whatever stands under its name by then.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::default_report;
using testing::expect_failure;
using testing::expect_report;
using testing::HostE2e;
using testing::in_scratch;

bool is_root() { return ::geteuid() == 0; }

// TMPDIR (under the scratch directory) after `script` prepared the
// directories, run from the scratch directory; the run passes when `refusal`
// is null. Every directory from the scratch directory down to `private_path`
// must then have mode 0700. Another user is 4343.
struct TemporaryDirectoryCase {
  const char* label;
  const char* script;
  const char* tmpdir;
  const char* refusal;
  const char* private_path;
  bool of_another_user;
};

void PrintTo(const TemporaryDirectoryCase& c, std::ostream* out) { *out << c.label; }

class TemporaryDirectories : public HostE2e, public ::testing::WithParamInterface<TemporaryDirectoryCase> {};

TEST_P(TemporaryDirectories, AreUsedOnlyWhenNobodyElseCanChangeTheWayToThem) {
  const auto& row = GetParam();
  if (row.of_another_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(qor_testing::another_user)) {
      GTEST_SKIP() << *missing;
    }
  }
  const fs::path tmpdir = scratch() / row.tmpdir;
  const auto result = run_in_shell(std::string("cd \"$SCRATCH\" && ") + row.script + " && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()}, {"TMPDIR", tmpdir.string()}});
  const std::string name = "qor-stack-host-e2e-" + std::to_string(result.pid);
  if (row.refusal == nullptr) {
    expect_report(result, tmpdir / name, default_report);
  } else {
    expect_failure(result, "temporary directory \"" + tmpdir.string() + "\" is not safe: " +
                               in_scratch(row.refusal, scratch()) + "; set TMPDIR elsewhere");
  }
  for (const auto& entry : fs::recursive_directory_iterator(scratch())) {
    EXPECT_NE(entry.path().filename(), name) << "a work directory was made at " << entry.path();
  }
  if (row.private_path != nullptr) {
    for (fs::path path = scratch() / row.private_path; path != scratch(); path = path.parent_path()) {
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryDirectories,
    ::testing::Values(
        TemporaryDirectoryCase{"GroupWritableParent", "mkdir -m 0775 shared && mkdir -m 0700 shared/tmp",
                               "shared/tmp",
                               "\"{scratch}/shared\" may be written by others and is not sticky (mode 775)", nullptr,
                               false},
        TemporaryDirectoryCase{"WorldWritableTemporaryDirectory", "mkdir -m 0777 shared", "shared",
                               "\"{scratch}/shared\" may be written by others and is not sticky (mode 777)", nullptr,
                               false},
        TemporaryDirectoryCase{"ParentOfAnotherUser",
                               "mkdir -m 0755 shared && mkdir -m 0700 shared/tmp && chown 4343 shared", "shared/tmp",
                               "\"{scratch}/shared\" belongs to user 4343", nullptr, true},
        TemporaryDirectoryCase{"LinkToAWorldWritableDirectory", "mkdir -m 0777 open && ln -s open link", "link",
                               "\"{scratch}/open\" may be written by others and is not sticky (mode 777)", nullptr,
                               false},
        TemporaryDirectoryCase{"LinkOfAnotherUserInAStickySharedDirectory",
                               "mkdir -m 1777 shared && mkdir -m 0700 mine && ln -s ../mine shared/tmp && "
                               "chown -h 4343 shared/tmp",
                               "shared/tmp",
                               "\"{scratch}/shared/tmp\" is a symbolic link of user 4343 in a shared sticky directory",
                               nullptr, true},
        TemporaryDirectoryCase{"StickySharedParent", "mkdir -m 1777 shared && mkdir -m 0700 shared/tmp", "shared/tmp",
                               nullptr, nullptr, false},
        TemporaryDirectoryCase{"OwnLinkToAPrivateDirectory", "mkdir -m 0700 mine && ln -s mine link", "link", nullptr,
                               nullptr, false},
        TemporaryDirectoryCase{"MissingDirectoriesUnderUmask0", "umask 0", "new/deeper", nullptr, "new/deeper",
                               false}),
    [](const auto& info) { return std::string(info.param.label); });

class WorkDirectoryRuns : public HostE2e {};

// The shell plays another live run: it opens the directory the program will
// use and locks it (the lock belongs to that open directory, which the
// program's own open does not share) before it becomes the program.
TEST_F(WorkDirectoryRuns, HeldByAnotherRunStopsTheRunBeforeItCompiles) {
  const auto result = run_in_shell(
      "w=\"$TMPDIR/qor-stack-host-e2e-$$\"; mkdir -m 0700 \"$w\" && exec 9<\"$w\" && flock -n 9 && exec \"$0\"");
  expect_failure(result, "work directory \"" + work_directory(result).string() + "\" is in use by another run");
  EXPECT_TRUE(fs::is_empty(work_directory(result)));
}

// Runs that are pid 1 of their own pid namespace share the work directory's
// name. Started together, each either has the directory to itself and
// passes, or finds it held and stops; none reads another's files. The runs
// are short, so several rounds of several runs make them meet. Where the
// test may not make a pid namespace, as a user who is not root may not, each
// run makes it inside a user namespace of its own (unshare -r).
TEST_F(WorkDirectoryRuns, RunsOfOtherPidNamespacesNeverShareTheDirectory) {
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "no unshare tool to start runs in pid namespaces of their own";
  const bool in_own_user_namespace = qor_testing::missing_power_to_make_namespaces(CLONE_NEWPID).has_value();
  if (in_own_user_namespace) {
    if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWUSER | CLONE_NEWPID)) {
      GTEST_SKIP() << *missing;
    }
  }
  const std::string flags = in_own_user_namespace ? "-rpf" : "-pf";
  const std::string in_use =
      "work directory \"" + (temporary() / "qor-stack-host-e2e-1").string() + "\" is in use by another run";
  for (int round = 0; round < 10; ++round) {
    std::future<testing::ProgramRun> runs[4];
    for (std::size_t side = 0; side < std::size(runs); ++side) {
      const fs::path outputs = scratch() / ("run-" + std::to_string(side));
      fs::create_directories(outputs);
      runs[side] = std::async(std::launch::async, [this, &unshare, &flags, outputs] {
        return testing::run_program(unshare, {flags, QOR_E2E_PROGRAM}, environment({}), outputs);
      });
    }
    int passed = 0;
    for (auto& run : runs) {
      const auto result = run.get();
      if (result.status == 0) {
        EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
        ++passed;
      } else {
        expect_failure(result, in_use);
      }
    }
    EXPECT_GE(passed, 1) << "round " << round;
  }
}

// A umask that takes the owner's own bits (0177 leaves 0600, 0477 leaves
// 0300) makes no directory the run cannot enter and no tool output it cannot
// read back: the missing TMPDIR directories and the work directory come out
// 0700, and a passing run leaves nothing. Root enters and reads anything, so
// root runs it without the powers that pass permission checks, as the owner
// of what it makes, wherever the checkout stands.
class UmasksThatTakeTheOwnersBits : public HostE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(UmasksThatTakeTheOwnersBits, LeaveDirectoriesAndFilesTheUserCanUse) {
  if (is_root() && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "setpriv is needed to run as root without the powers that pass permission checks";
  }
  const std::string as_owner = is_root() ? "setpriv --inh-caps=-dac_override,-dac_read_search "
                                           "--bounding-set=-dac_override,-dac_read_search "
                                         : "";
  const fs::path temporary = scratch() / "user-tmp";
  fs::create_directory(temporary);
  fs::permissions(temporary, fs::perms::owner_all);
  const auto result = run_in_shell(std::string("umask ") + GetParam() + " && exec " + as_owner + "\"$0\"",
                                   {{"TMPDIR", (temporary / "new").string()}});
  const fs::path work = temporary / "new" / ("qor-stack-host-e2e-" + std::to_string(result.pid));
  expect_report(result, work, default_report);
  EXPECT_EQ(fs::status(temporary / "new").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(temporary / "new"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UmasksThatTakeTheOwnersBits, ::testing::Values("0177", "0477", "0577", "0777"),
                         [](const auto& info) { return std::string("Umask") + info.param; });

// TMPDIR through a link in /proc: the walk stands in the directory the link
// leads to, so ".." climbs from there and a refusal names real directories.
struct ProcLinkTemporary {
  const char* label;
  const char* script;
  const char* tmpdir;
  // Where the work directory goes under the scratch directory; null when
  // the run is refused with `refusal`.
  const char* parent;
  const char* refusal;
};

void PrintTo(const ProcLinkTemporary& c, std::ostream* out) { *out << c.label; }

class TemporaryDirectoriesThroughProc : public HostE2e,
                                        public ::testing::WithParamInterface<ProcLinkTemporary> {};

TEST_P(TemporaryDirectoriesThroughProc, StandWhereTheLinkLeads) {
  const auto& row = GetParam();
  const auto result = run_in_shell(std::string(row.script) + " && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()}, {"TMPDIR", row.tmpdir}});
  if (row.parent != nullptr) {
    expect_report(result, scratch() / row.parent / ("qor-stack-host-e2e-" + std::to_string(result.pid)),
                  default_report);
  } else {
    expect_failure(result, "temporary directory \"" + std::string(row.tmpdir) +
                               "\" is not safe: " + in_scratch(row.refusal, scratch()) + "; set TMPDIR elsewhere");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryDirectoriesThroughProc,
    ::testing::Values(
        ProcLinkTemporary{"ParentOfTheCurrentDirectory",
                          "mkdir -p -m 0700 \"$SCRATCH/private/inner\" && cd \"$SCRATCH/private/inner\"",
                          "/proc/self/cwd/..", "private", nullptr},
        ProcLinkTemporary{"ParentOfADescriptorOpenAtStart",
                          "mkdir -p -m 0700 \"$SCRATCH/private/inner\" && exec 7< \"$SCRATCH/private/inner\"",
                          "/dev/fd/7/..", "private", nullptr},
        ProcLinkTemporary{"RefusalNamesTheRealDirectory",
                          "mkdir -m 0777 \"$SCRATCH/open\" && chmod 0777 \"$SCRATCH/open\" && "
                          "mkdir -m 0700 \"$SCRATCH/open/inner\" && cd \"$SCRATCH/open/inner\"",
                          "/proc/self/cwd/..", nullptr,
                          "\"{scratch}/open\" may be written by others and is not sticky (mode 777)"}),
    [](const auto& info) { return std::string(info.param.label); });

// What happens to the work directory while the run compiles: a stand-in
// sorc does `script` ($w is the work directory's path) once the real one
// compiled into it, and the run goes on in the directory it holds and
// passes. A finishing run then empties the directory it holds and removes
// the name only where it still stands for it.
struct WorkDirectoryChange {
  const char* label;
  const char* script;
  void (*check)(const fs::path& scratch, const fs::path& work);
};

void PrintTo(const WorkDirectoryChange& c, std::ostream* out) { *out << c.label; }

class WorkDirectoryChanges : public HostE2e, public ::testing::WithParamInterface<WorkDirectoryChange> {};

TEST_P(WorkDirectoryChanges, LeaveAFinishingRunRemovingOnlyWhatItHolds) {
  const fs::path sdk = sdk_with_sorc(std::string("\"$real_sorc\" \"$@\" || exit\n"
                                                 "w=\"$TMPDIR/qor-stack-host-e2e-$PPID\"\n") +
                                     GetParam().script);
  const auto result = run({{"SORVAN_SDK_ENABLED", sdk.string()}, {"SCRATCH", scratch().string()}});
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_TRUE(testing::has_line(result.standard_output, default_report)) << result.standard_output;
  GetParam().check(scratch(), work_directory(result));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkDirectoryChanges,
    ::testing::Values(
        // Another run of the same name (another pid namespace) made its
        // directory after this run's was moved away.
        WorkDirectoryChange{"ReplacedByAnotherRunsDirectory",
                            "mv \"$w\" \"$SCRATCH/moved\" && mkdir -m 0700 \"$w\" && cp \"$SCRATCH/moved/\"* \"$w\" && "
                            "echo theirs > \"$w/another-run\"",
                            [](const fs::path& scratch, const fs::path& work) {
                              EXPECT_EQ(testing::read_file(work / "another-run"), "theirs\n");
                              EXPECT_TRUE(fs::is_empty(scratch / "moved")) << "the run's own files stay";
                            }},
        WorkDirectoryChange{"ReplacedByALink",
                            "mkdir \"$SCRATCH/elsewhere\" && mv \"$w\" \"$SCRATCH/moved\" && "
                            "ln -s \"$SCRATCH/elsewhere\" \"$w\" && echo kept > \"$SCRATCH/elsewhere/kept\"",
                            [](const fs::path& scratch, const fs::path& work) {
                              EXPECT_TRUE(fs::is_symlink(work));
                              EXPECT_EQ(testing::read_file(scratch / "elsewhere" / "kept"), "kept\n");
                              EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "elsewhere"),
                                                      fs::directory_iterator()),
                                        1);
                              EXPECT_TRUE(fs::is_empty(scratch / "moved")) << "the run's own files go";
                            }},
        // Guard: what the run holds goes, subdirectories and all, and a link
        // in it is removed, not followed.
        WorkDirectoryChange{"HoldingSubdirectoriesAndLinksOut",
                            "mkdir \"$SCRATCH/victim\" && echo kept > \"$SCRATCH/victim/file\" && "
                            "mkdir -p \"$w/sub/deeper\" && echo x > \"$w/sub/deeper/file\" && "
                            "ln -s \"$SCRATCH/victim\" \"$w/sub/link\" && ln -s \"$SCRATCH/victim/file\" \"$w/link\"",
                            [](const fs::path& scratch, const fs::path& work) {
                              EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
                              EXPECT_EQ(testing::read_file(scratch / "victim" / "file"), "kept\n");
                            }}),
    [](const auto& info) { return std::string(info.param.label); });

// Whoever may rename a directory above the work directory renames it away
// while the run compiles, and puts a directory of the same name in its
// place, where the work directory's name is a link to a private directory of
// the user's. TMPDIR is "$SCRATCH/outer/tmp"; `renamed` (under the scratch
// directory) goes to "<renamed>.moved". A stand-in sorc runs `script`, where
// swap_once does the swap at the first call. The run must go on in the
// directory it holds: nothing of it lands in the private directory, and the
// finishing run removes the directory it holds from where it now stands.
struct RenameAbove {
  const char* label;
  const char* renamed;
  const char* script;
  testing::Settings settings;
  const char* report;
};

void PrintTo(const RenameAbove& c, std::ostream* out) { *out << c.label; }

class RenamesAboveTheWorkDirectory : public HostE2e, public ::testing::WithParamInterface<RenameAbove> {};

TEST_P(RenamesAboveTheWorkDirectory, CannotLeadTheRunsFilesElsewhere) {
  const auto& row = GetParam();
  const fs::path sdk = sdk_with_sorc(std::string("swap_once() {\n"
                                                 "  [ -e \"$SCRATCH/private\" ] && return 0\n"
                                                 "  mv \"$SCRATCH/$RENAMED\" \"$SCRATCH/$RENAMED.moved\" &&\n"
                                                 "  mkdir -p \"$TMPDIR\" && mkdir -m 0700 \"$SCRATCH/private\" &&\n"
                                                 "  ln -s \"$SCRATCH/private\" \"$TMPDIR/qor-stack-host-e2e-$PPID\"\n"
                                                 "}\n") +
                                     row.script);
  const fs::path tmpdir = scratch() / "outer" / "tmp";
  testing::Settings settings{{"SORVAN_SDK_ENABLED", sdk.string()},
                             {"SCRATCH", scratch().string()},
                             {"RENAMED", row.renamed},
                             {"TMPDIR", tmpdir.string()}};
  settings.insert(settings.end(), row.settings.begin(), row.settings.end());
  const auto result = run_in_shell("cd \"$SCRATCH\" && exec \"$0\"", settings);
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_TRUE(testing::has_line(result.standard_output, row.report)) << result.standard_output;
  EXPECT_EQ(result.standard_error, "");

  const std::string name = "qor-stack-host-e2e-" + std::to_string(result.pid);
  ASSERT_TRUE(fs::is_directory(scratch() / "private")) << "the stand-in sorc did not swap";
  for (const auto& entry : fs::directory_iterator(scratch() / "private")) {
    ADD_FAILURE() << entry.path() << " landed in the private directory";
  }
  EXPECT_TRUE(fs::is_symlink(tmpdir / name)) << "what was put in the run's place is left alone";
  const fs::path moved = scratch() / (std::string(row.renamed) + ".moved");
  for (const auto& entry : fs::recursive_directory_iterator(moved)) {
    EXPECT_NE(entry.path().filename(), name) << "the held directory was left at " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenamesAboveTheWorkDirectory,
    ::testing::Values(
        RenameAbove{"TheTemporaryDirectoryAsSorcStarts", "outer/tmp",
                    "swap_once || exit 9\nexec \"$real_sorc\" \"$@\"", {}, default_report},
        RenameAbove{"ADirectoryFurtherUpAsSorcStarts", "outer", "swap_once || exit 9\nexec \"$real_sorc\" \"$@\"",
                    {}, default_report},
        RenameAbove{"BetweenSorcAndSorObjdump", "outer/tmp", "\"$real_sorc\" \"$@\" || exit\nswap_once || exit 9",
                    {}, default_report},
        // The add kernel is compiled after the static runtime, into the
        // same held directory.
        RenameAbove{"AsTheSecondSourceCompiles", "outer/tmp",
                    "for last; do :; done\n"
                    "case \"$last\" in *host-compute-relay.gp) swap_once || exit 9;; esac\n"
                    "exec \"$real_sorc\" \"$@\"",
                    {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"}},
                    "hostBytes=4 h2d=PASS exchange=PASS d2h=PASS"},
        // The tools start in the work directory; a relative SDK still
        // names the one below the current directory.
        RenameAbove{"WithARelativeSdkSetting", "outer/tmp", "swap_once || exit 9\nexec \"$real_sorc\" \"$@\"",
                    {{"SORVAN_SDK_ENABLED", "sdk"}}, default_report}),
    [](const auto& info) { return std::string(info.param.label); });

// Guard: the tools start in the work directory, and a relative SDK setting
// still names the SDK below the current directory.
TEST_F(WorkDirectoryRuns, RelativeSdkSettingNamesTheSdkBelowTheCurrentDirectory) {
  sdk_with_sorc("exec \"$real_sorc\" \"$@\"");
  const auto result =
      run_in_shell("cd \"$SCRATCH\" && exec \"$0\"", {{"SCRATCH", scratch().string()}, {"SORVAN_SDK_ENABLED", "sdk"}});
  expect_report(result, work_directory(result), default_report);
}

// A work directory removed while the run uses it, and a link put at its
// name, is not followed: the run fails where the next tool would write into
// the directory it holds, and nothing more lands where the link leads.
TEST_F(WorkDirectoryRuns, RemovedWhileTheRunUsesItFailsTheRun) {
  const fs::path sdk = sdk_with_sorc(
      "\"$real_sorc\" \"$@\" || exit\n"
      "w=\"$TMPDIR/qor-stack-host-e2e-$PPID\"\n"
      "mkdir \"$SCRATCH/elsewhere\" && mv \"$w\"/* \"$SCRATCH/elsewhere\" && rmdir \"$w\" && "
      "ln -s \"$SCRATCH/elsewhere\" \"$w\"");
  const auto result = run({{"SORVAN_SDK_ENABLED", sdk.string()}, {"SCRATCH", scratch().string()}});
  expect_failure(result, "static_runtime.S\" failed: Io(Os { code: 2, message: \"No such file or directory\" })");
  EXPECT_TRUE(fs::is_symlink(work_directory(result)));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch() / "elsewhere"), fs::directory_iterator()), 1);
}

// Guard: a relative SDK setting names the tools below the current directory
// as it stood when the run began. Here sorc moves that directory away and
// leaves an impostor sor-objdump in its place, which must not run.
TEST_F(WorkDirectoryRuns, RelativeSdkSettingKeepsNamingTheToolsItNamedAtTheStart) {
  const fs::path sdk = sdk_with_sorc(
      "mv \"$SCRATCH/caller\" \"$SCRATCH/caller.moved\" && mkdir -p \"$SCRATCH/caller/sdk/bin\" &&\n"
      "printf '#!/bin/sh\\ntouch \"%s/impostor-ran\"\\n' \"$SCRATCH\" > \"$SCRATCH/caller/sdk/bin/sor-objdump\" &&\n"
      "chmod +x \"$SCRATCH/caller/sdk/bin/sor-objdump\" || exit 9\n"
      "exec \"$real_sorc\" \"$@\"");
  fs::create_directory(scratch() / "caller");
  fs::rename(sdk, scratch() / "caller" / "sdk");
  const auto result = run_in_shell("cd \"$SCRATCH/caller\" && exec \"$0\"",
                                   {{"SCRATCH", scratch().string()}, {"SORVAN_SDK_ENABLED", "sdk"}});
  expect_report(result, work_directory(result), default_report);
  EXPECT_FALSE(fs::exists(scratch() / "impostor-ran"));
}

// Without /proc the tools, which start in the work directory, have no way to
// the current directory but its name; a relative SDK setting then stops the
// run before any tool starts, saying so. An empty file system covers /proc in
// a mount namespace of the run's own.
TEST_F(WorkDirectoryRuns, RelativeSdkSettingWithoutProcIsRefused) {
  if (const auto reason = qor_testing::sanitizers_need_proc()) GTEST_SKIP() << *reason;
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare tool to hide /proc in a mount namespace";
  if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) GTEST_SKIP() << *missing;
  const auto probe =
      testing::run_program("/usr/bin/unshare", {"-m", "mount", "-t", "tmpfs", "none", "/proc"}, {}, scratch());
  if (probe.status != 0) GTEST_SKIP() << "the kernel does not let the suite hide /proc: " << probe.standard_error;
  sdk_with_sorc("touch \"$SCRATCH/sorc-ran\"; exec \"$real_sorc\" \"$@\"");
  const auto result =
      run_in_shell("cd \"$SCRATCH\" && exec unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\"' \"$0\"",
                   {{"SCRATCH", scratch().string()}, {"SORVAN_SDK_ENABLED", "sdk"}});
  expect_failure(result, "failed: Tool(\"sdk/bin/sorc is relative to the current directory, which the tools can "
                         "reach only through /proc: name it by an absolute path\")");
  EXPECT_FALSE(fs::exists(scratch() / "sorc-ran"));
}

}  // namespace
}  // namespace qor_host_e2e
