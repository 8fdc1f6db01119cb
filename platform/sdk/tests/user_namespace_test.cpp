// sorc run by an ordinary user inside a user namespace of its own, of both
// kinds: `unshare -r` maps only that user (to root); a rootless container's
// map, written by root from outside, maps a range of subordinate ids to
// 1..65536 besides, so the overflow uid is a mapped uid too. Either way every
// other host user, root too, shows as the overflow uid. So a sticky
// directory of root's that everyone may write and another user's link in it
// show the same owner, which must not make the link the directory owner's.
// That holds too where the namespace hides /proc, or only /proc/sys, so that
// sorc cannot read its maps: it then assumes the worst. The test gives files
// to two other users and runs sorc as one of them; it tries those powers
// first.
#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t victim = qor_testing::some_user;
constexpr uid_t attacker = qor_testing::another_user;

bool put(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (file >= 0) close(file);
    return written;
}

// In sorc's process, or a helper of it: ends it with status 124, saying on
// standard error which call the kernel refused and why (125 if it cannot).
[[noreturn]] void refused(const std::string& call) {
    const std::string line = call + ": " + std::strerror(errno) + "\n";
    _exit(write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 124 : 125);
}

void become_victim() {
    if (setgroups(0, nullptr) != 0) refused("setgroups");
    if (setgid(victim) != 0) refused("setgid");
    if (setuid(victim) != 0) refused("setuid");
    // a change of uid leaves /proc/self root's; the maps are this user's to write, or root's
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) refused("prctl");
}

// What of /proc sorc's mount namespace covers with an empty file system, as a
// container may: then sorc cannot read its uid map, or only not the overflow uid.
enum class Hidden { nothing, proc, proc_sys };

void PrintTo(Hidden hidden, std::ostream* out) {
    *out << (hidden == Hidden::nothing ? "nothing hidden" : hidden == Hidden::proc ? "/proc hidden" : "/proc/sys hidden");
}

// In sorc's process, while it may still mount: a mount namespace of its own
// where a tmpfs covers what `hidden` names.
void hide(Hidden hidden) {
    if (hidden == Hidden::nothing) return;
    const char* covered = hidden == Hidden::proc ? "/proc" : "/proc/sys";
    if (unshare(CLONE_NEWNS) != 0) refused("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refused("making the mounts private");
    if (mount("none", covered, "tmpfs", 0, nullptr) != 0) refused(std::string("covering ") + covered);
}

// In sorc's process: what `setpriv --reuid 4242 --regid 4242 --clear-groups
// unshare -r` does, then `hidden` is hidden.
void as_victim_in_own_namespace(Hidden hidden) {
    become_victim();
    if (unshare(CLONE_NEWUSER) != 0) refused("unshare");
    const std::string map = "0 " + std::to_string(victim) + " 1";
    for (const auto& [file, text] : {std::pair<const char*, std::string>{"/proc/self/setgroups", "deny"},
                                     {"/proc/self/uid_map", map},
                                     {"/proc/self/gid_map", map}}) {
        if (!put(file, text)) refused(std::string("writing ") + file);
    }
    hide(hidden);
}

// A rootless container's maps: the user as root, and 65536 subordinate ids
// from 1 on, 65534 among them.
const std::string own_id_line = "0 " + std::to_string(victim) + " 1";
const std::string subordinate_ids_line = "1 300000 65536";
const std::string subordinate_map = own_id_line + "\n" + subordinate_ids_line + "\n";

// In sorc's process: the victim unshares its user namespace, and a helper
// that keeps the test's powers writes the maps from outside once it stands,
// as newuidmap does for a rootless container. Then `hidden` is hidden.
void as_victim_with_subordinate_ids(Hidden hidden) {
    int stands[2], mapped[2];
    if (pipe2(stands, O_CLOEXEC) != 0 || pipe2(mapped, O_CLOEXEC) != 0) refused("pipe2");
    const std::string process = "/proc/" + std::to_string(getpid());
    const pid_t helper = fork();
    if (helper < 0) refused("fork");
    char byte = 0;
    if (helper == 0) {
        close(stands[1]);
        close(mapped[0]);
        if (read(stands[0], &byte, 1) != 1) _exit(1);
        for (const char* file : {"/uid_map", "/gid_map"}) {
            if (!put((process + file).c_str(), subordinate_map)) {
                refused("mapping ids " + own_id_line + ", " + subordinate_ids_line + " (" + process + file + ")");
            }
        }
        _exit(write(mapped[1], "m", 1) == 1 ? 0 : 1);
    }
    close(stands[0]);
    close(mapped[1]);
    become_victim();
    if (unshare(CLONE_NEWUSER) != 0) refused("unshare");
    const bool was_mapped = write(stands[1], "s", 1) == 1 && read(mapped[0], &byte, 1) == 1;
    waitpid(helper, nullptr, 0);
    close(stands[1]);
    close(mapped[0]);
    if (!was_mapped) _exit(124);  // the helper said why
    hide(hidden);
}

// In sorc's process: root hides `hidden`, then becomes the victim, who stays
// in the machine's user namespace.
void as_victim_on_the_host(Hidden hidden) {
    hide(hidden);
    become_victim();
}

using EnterNamespace = void (*)(Hidden);

// What the kernel refused when a child tried `enter`, or "".
std::string refused_entering(EnterNamespace enter, Hidden hidden) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(report[1], STDERR_FILENO) < 0) _exit(125);
        enter(hidden);
        _exit(0);
    }
    close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    close(report[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 125) {
        ADD_FAILURE() << "cannot try the user namespace in a child";
        return "";
    }
    if (WEXITSTATUS(status) == 0) return "";
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

// Why the test cannot run here, or "": the powers it needs, tried first.
std::string unable_to_run(const fs::path& scratch, EnterNamespace enter, Hidden hidden) {
    for (const qor_testing::MissingPower& missing :
         {qor_testing::missing_power_to_give_files_to(victim), qor_testing::missing_power_to_give_files_to(attacker),
          qor_testing::missing_power_to_become(victim), sorc_out_of_reach_for(victim, scratch)}) {
        if (missing) return *missing;
    }
    const std::string refusal = refused_entering(enter, hidden);
    return refusal.empty() ? "" : "the kernel refused the victim's user namespace: " + refusal;
}

struct NamespaceRow {
    const char* name;
    EnterNamespace enter;
    uid_t owner;       // of what stands at the output in the shared directory
    bool link;         // a link to the victim's file, or else a file of its own
    int exit_code;
    const char* message;  // after "OUTPUT: error: cannot write the output: "; "" for none
    bool victim_written;  // whether the victim's file gets sorc's bytes
};

void PrintTo(const NamespaceRow& row, std::ostream* out) { *out << row.name; }

class UserNamespace : public testing::TestWithParam<std::tuple<NamespaceRow, Hidden>> {};

TEST_P(UserNamespace, AnotherUsersEntryIsNotTheStickyDirectoryOwners) {
    const auto& [row, hidden] = GetParam();
    if (const auto reason = qor_testing::sanitizers_need_proc(); reason && hidden == Hidden::proc) {
        GTEST_SKIP() << *reason;
    }
    ScratchDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string reason = unable_to_run(dir.path(), row.enter, hidden);
    if (HasFailure()) return;
    if (!reason.empty()) GTEST_SKIP() << reason;
    const fs::path source = dir.write("ok.S", "        .text\n        nop\n");
    chmod(source.c_str(), 0644);
    const std::vector<std::uint8_t> expected = reference_output(dir, source);
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    const fs::path victims_file = dir.write("home/app.gp", "the victim's own\n");
    ASSERT_EQ(chown(home.c_str(), victim, victim), 0);
    ASSERT_EQ(chown(victims_file.c_str(), victim, victim), 0);
    const fs::path shared = dir.path() / "shared";  // root's, as /tmp is
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const fs::path output = shared / "app.gp";
    if (row.link) {
        fs::create_symlink("../home/app.gp", output);
    } else {
        dir.write("shared/app.gp", "someone else's\n");
        chmod(output.c_str(), 0666);
    }
    ASSERT_EQ(lchown(output.c_str(), row.owner, row.owner), 0);

    const ToolResult result = run_tool(sorc_arguments(source, output), [&] { row.enter(hidden); });

    EXPECT_EQ(result.exit_code, row.exit_code) << result.errors;
    std::string message = row.message;
    if (const auto at = message.find("OUTPUT"); at != std::string::npos) message.replace(at, 6, output.string());
    EXPECT_EQ(result.errors, *row.message ? output.string() + ": error: cannot write the output: " + message + "\n" : "");
    if (row.victim_written) {
        EXPECT_EQ(read_file(victims_file), expected);
    } else {
        EXPECT_EQ(text_of(victims_file), "the victim's own\n");
    }
    if (!row.link) {
        EXPECT_EQ(text_of(output), "someone else's\n");
    }
}

constexpr const char* planted_link_refusal =
    "not following the link OUTPUT: it belongs to another user and lies in a sticky directory that everyone may write";
constexpr const char* planted_file_refusal =
    "not writing OUTPUT: it belongs to another user and lies in a sticky directory that everyone may write";

// Each row with the namespace's maps in sight, behind a tmpfs over /proc, and
// with only the overflow uid behind one over /proc/sys.
const auto every_hiding = testing::Values(Hidden::nothing, Hidden::proc, Hidden::proc_sys);

std::string row_name(const testing::TestParamInfo<std::tuple<NamespaceRow, Hidden>>& info) {
    const auto& [row, hidden] = info.param;
    const char* suffix = hidden == Hidden::nothing ? "" : hidden == Hidden::proc ? "_proc_hidden" : "_proc_sys_hidden";
    return std::string(row.name) + suffix;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UserNamespace,
    testing::Combine(
        testing::Values(
            NamespaceRow{"another_users_link_is_refused", as_victim_in_own_namespace, attacker, true, 1,
                         planted_link_refusal, false},
            NamespaceRow{"another_users_file_is_refused", as_victim_in_own_namespace, attacker, false, 1,
                         planted_file_refusal, false},
            // guard: the user's own link is followed
            NamespaceRow{"own_link_is_followed_guard", as_victim_in_own_namespace, victim, true, 0, "", true}),
        every_hiding),
    row_name);

// Uid 65534 is a subordinate id here, and still what every unmapped host
// user shows as.
INSTANTIATE_TEST_SUITE_P(
    SubordinateIds, UserNamespace,
    testing::Combine(
        testing::Values(
            NamespaceRow{"another_users_link_is_refused", as_victim_with_subordinate_ids, attacker, true, 1,
                         planted_link_refusal, false},
            NamespaceRow{"another_users_file_is_refused", as_victim_with_subordinate_ids, attacker, false, 1,
                         planted_file_refusal, false},
            // root shows as the same uid as everyone else left unmapped: its link is not told apart
            NamespaceRow{"sticky_directory_owners_link_is_refused_too", as_victim_with_subordinate_ids, 0, true, 1,
                         planted_link_refusal, false},
            // guard: the user's own link is followed
            NamespaceRow{"own_link_is_followed_guard", as_victim_with_subordinate_ids, victim, true, 0, "", true}),
        every_hiding),
    row_name);

// Guards: on the host a uid map that cannot be read changes nothing for the
// users the machine has.
INSTANTIATE_TEST_SUITE_P(
    Host, UserNamespace,
    testing::Combine(
        testing::Values(
            NamespaceRow{"another_users_link_is_refused_guard", as_victim_on_the_host, attacker, true, 1,
                         planted_link_refusal, false},
            NamespaceRow{"another_users_file_is_refused_guard", as_victim_on_the_host, attacker, false, 1,
                         planted_file_refusal, false},
            NamespaceRow{"own_link_is_followed_guard", as_victim_on_the_host, victim, true, 0, "", true}),
        testing::Values(Hidden::proc)),
    row_name);

}  // namespace
}  // namespace qor_sdk_test
