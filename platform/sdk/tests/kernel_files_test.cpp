// The kernel's interface files take commands, not storage: sorc refuses an
// output on procfs, binfmt_misc and the like before it opens anything for
// writing, whether the output's directory lies there or only the file does
// (a kernel file bind-mounted onto a name in an ordinary directory). Kernel
// file systems are mounted only in namespaces a process of the test holds,
// never on the machine's own paths; sorc joins them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <qor/testing/refused_calls.hpp>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

const char* const source_text = "        .text\n        nop\n";

std::string refusal(const std::string& path, const std::string& file_system) {
    return path + ": it lies on " + file_system + ", whose files are the kernel's interfaces, not storage";
}

constexpr uid_t other_user = 65534;

// sorc as an ordinary user names its own process's name, /proc/self/comm,
// which it may write.
TEST(KernelFiles, TheProcessNameIsRefusedBeforeWriting) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ScratchDir dir;
    if (!open_to_other_users(dir.path())) GTEST_SKIP() << "the scratch directory lies where other users cannot reach it";
    chmod(dir.path().c_str(), 0755);
    const fs::path source = dir.write("ok.S", source_text);
    chmod(source.c_str(), 0644);
    const fs::path link = dir.path() / "name.gp";
    fs::create_symlink("/proc/self/comm", link);
    struct Row {
        fs::path output;
        std::string message;  // after "OUTPUT: error: cannot write the output: "
    };
    const Row rows[] = {
        {"/proc/self/comm", "not writing " + refusal("/proc/self/comm", "procfs")},
        {link, "not writing " + refusal("/proc/self/comm", "procfs")},
        {"/proc/thread-self/comm", "not writing " + refusal("/proc/thread-self/comm", "procfs")},
        // refused before a file is made for it
        {"/proc/self/new.gp", "not writing " + refusal("/proc/self/new.gp", "procfs")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        const ToolResult result = run_tool(sorc_arguments(source, row.output), [] {
            if (setgroups(0, nullptr) != 0 || setgid(other_user) != 0 || setuid(other_user) != 0) _exit(125);
        });
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.errors, row.output.string() + ": error: cannot write the output: " + row.message + "\n");
    }
}

// A process that makes namespaces of its own, mounts there what a row needs
// and waits until it is let go; sorc joins its namespaces before it starts.
class NamespaceHolder {
public:
    // `set_up` runs in the new namespaces: "" once done, or why it failed.
    NamespaceHolder(int namespaces, const std::function<std::string()>& set_up) : namespaces_(namespaces) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            refusal_ = "no pipes";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            std::string failure = in_new_namespaces(set_up);
            if (failure.empty()) failure = "ready";
            if (write(ready[1], failure.data(), failure.size()) < 0) _exit(1);
            close(ready[1]);
            char byte = 0;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char text[256] = {};
        const ssize_t got = pid_ > 0 ? read(ready[0], text, sizeof text - 1) : -1;
        close(ready[0]);
        if (got <= 0) refusal_ = "the namespaces' holder did not start";
        else if (std::string(text) != "ready") refusal_ = text;
    }
    ~NamespaceHolder() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    NamespaceHolder(const NamespaceHolder&) = delete;
    NamespaceHolder& operator=(const NamespaceHolder&) = delete;

    // Why the namespaces or their mounts could not be made here, or "".
    const std::string& refusal() const { return refusal_; }

    // In a tool's process: enters the holder's namespaces, its user namespace first.
    void enter() const {
        for (const auto& [flag, name] : {std::pair{CLONE_NEWUSER, "user"}, {CLONE_NEWNS, "mnt"}, {CLONE_NEWUTS, "uts"}}) {
            if ((namespaces_ & flag) == 0) continue;
            const std::string path = "/proc/" + std::to_string(pid_) + "/ns/" + name;
            const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, flag) != 0) _exit(125);
            close(ns);
        }
    }

    // `path` as the holder's mount namespace has it, reached from this one.
    fs::path seen(const fs::path& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path.string(); }

private:
    // The holder's own user namespace maps root to root alone, as `unshare -r` run by root does.
    std::string in_new_namespaces(const std::function<std::string()>& set_up) {
        if (unshare(namespaces_) != 0) return std::string("unshare: ") + std::strerror(errno);
        if ((namespaces_ & CLONE_NEWUSER) != 0) {
            for (const auto& [file, text] : {std::pair{"/proc/self/setgroups", "deny"}, {"/proc/self/uid_map", "0 0 1"},
                                             {"/proc/self/gid_map", "0 0 1"}}) {
                const int map = open(file, O_WRONLY | O_CLOEXEC);
                const bool written = map >= 0 && write(map, text, std::strlen(text)) > 0;
                if (map >= 0) close(map);
                if (!written) return std::string("cannot write ") + file;
            }
        }
        // nothing mounted here reaches the machine's own mount namespace
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        }
        return set_up();
    }

    int namespaces_;
    pid_t pid_ = -1;
    int release_ = -1;  // closing it lets the holder go
    std::string refusal_;
};

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const char* const hostname = "qor-sdk-test";

// The host name of the holder's UTS namespace bind-mounted onto `file`.
std::string hostname_onto(const fs::path& file) {
    if (sethostname(hostname, std::strlen(hostname)) != 0) return failed("sethostname");
    if (mount("/proc/sys/kernel/hostname", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failed("bind-mounting /proc/sys/kernel/hostname");
    }
    return "";
}

struct KernelFileRow {
    const char* name;
    int namespaces;
    // In the holder's namespaces, given the scratch directory: "" or why it cannot be done here.
    std::string (*set_up)(const fs::path& scratch);
    const char* output;        // in the scratch directory
    const char* shown;         // the path the message names, in the scratch directory
    const char* file_system;   // as the message names it
    const char* written_file;  // what must not be opened for writing, in the scratch directory
    bool holds_the_hostname;   // the written file is the holder's host name
    bool statfs_fails = false;  // sorc cannot tell any file system: it writes nowhere
};

void PrintTo(const KernelFileRow& row, std::ostream* out) { *out << row.name; }

std::string mount_binfmt_misc(const fs::path& scratch) {
    if (mount("binfmt_misc", (scratch / "binfmt").c_str(), "binfmt_misc", 0, nullptr) == 0) return "";
    return failed("binfmt_misc cannot be mounted in a user namespace here");
}

// A directory the output cannot be replaced in, as a read-only mount is, so
// that sorc would write the file in place.
std::string hostname_in_a_read_only_directory(const fs::path& scratch) {
    const fs::path directory = scratch / "ro";
    if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return failed("cannot make a read-only mount");
    }
    return hostname_onto(directory / "host.gp");
}

std::string hostname_in_a_writable_directory(const fs::path& scratch) { return hostname_onto(scratch / "rw/host.gp"); }

class KernelFiles : public testing::TestWithParam<KernelFileRow> {};

TEST_P(KernelFiles, AreNeverOpenedForWriting) {
    const KernelFileRow& row = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces and mounts of the kind needs root";
    ScratchDir dir;
    const fs::path source = dir.write("ok.S", source_text);
    for (const char* directory : {"binfmt", "ro", "rw"}) fs::create_directory(dir.path() / directory);
    dir.write("ro/host.gp", "");
    dir.write("rw/host.gp", "");
    fs::create_symlink("binfmt/register", dir.path() / "register.gp");
    const NamespaceHolder holder(row.namespaces, [&] { return row.set_up(dir.path()); });
    if (!holder.refusal().empty()) GTEST_SKIP() << holder.refusal();
    if (row.statfs_fails && !qor_testing::calls_can_be_refused()) GTEST_SKIP() << "no system call filter here";
    const int writes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(writes, 0);
    ASSERT_GE(inotify_add_watch(writes, holder.seen(dir.path() / row.written_file).c_str(), IN_CLOSE_WRITE | IN_MODIFY),
              0)
        << std::strerror(errno);
    const fs::path output = dir.path() / row.output;

    const ToolResult result = run_tool(sorc_arguments(source, output), [&] {
        holder.enter();
        if (row.statfs_fails) without_statfs();
    });

    EXPECT_EQ(result.exit_code, 1);
    const std::string reason = row.statfs_fails
                                   ? std::string(std::strerror(ENOSYS))
                                   : "not writing " + refusal((dir.path() / row.shown).string(), row.file_system);
    EXPECT_EQ(result.errors, output.string() + ": error: cannot write the output: " + reason + "\n");
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_LT(read(writes, events, sizeof events), 0) << "the kernel file was opened for writing";
    close(writes);
    if (row.holds_the_hostname) {
        const ToolResult name = run_tool({"/bin/cat", "/proc/sys/kernel/hostname"}, [&] { holder.enter(); });
        EXPECT_EQ(std::string(name.output.begin(), name.output.end()), std::string(hostname) + "\n");
    }
    EXPECT_EQ(temporaries_in(dir.path() / "rw"), std::vector<fs::path>());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KernelFiles,
    testing::Values(
        KernelFileRow{"binfmt_misc_register", CLONE_NEWUSER | CLONE_NEWNS, mount_binfmt_misc, "binfmt/register",
                      "binfmt/register", "binfmt_misc", "binfmt/register", false},
        KernelFileRow{"own_link_to_binfmt_misc_register", CLONE_NEWUSER | CLONE_NEWNS, mount_binfmt_misc,
                      "register.gp", "binfmt/register", "binfmt_misc", "binfmt/register", false},
        // where no file can be made beside it, the file would be written in place
        KernelFileRow{"hostname_bind_mounted_in_a_read_only_directory", CLONE_NEWNS | CLONE_NEWUTS,
                      hostname_in_a_read_only_directory, "ro/host.gp", "ro/host.gp", "procfs", "ro/host.gp", true},
        // elsewhere no file is made beside it either
        KernelFileRow{"hostname_bind_mounted_in_a_writable_directory", CLONE_NEWNS | CLONE_NEWUTS,
                      hostname_in_a_writable_directory, "rw/host.gp", "rw/host.gp", "procfs", "rw/host.gp", true},
        // where fstatfs fails, no file system counts as storage
        KernelFileRow{"hostname_bind_mounted_in_a_read_only_directory_where_statfs_fails", CLONE_NEWNS | CLONE_NEWUTS,
                      hostname_in_a_read_only_directory, "ro/host.gp", "ro/host.gp", nullptr, "ro/host.gp", true, true},
        KernelFileRow{"hostname_bind_mounted_in_a_writable_directory_where_statfs_fails", CLONE_NEWNS | CLONE_NEWUTS,
                      hostname_in_a_writable_directory, "rw/host.gp", "rw/host.gp", nullptr, "rw/host.gp", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_sdk_test
