// The kernel's interface files take commands, not storage: sorc refuses an
// output on procfs, binfmt_misc and the like before it opens anything for
// writing, whether the output's directory lies there or only the file does
// (a kernel file bind-mounted onto a name in an ordinary directory). Kernel
// file systems are mounted only in namespaces a process of the test holds,
// never on the machine's own paths; sorc joins them.
#include <gtest/gtest.h>
#include <qor/testing/namespace_holder.hpp>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

// sorc as an ordinary user names its own process's name, /proc/self/comm,
// which it may write. Run by root, the test runs sorc as another user.
TEST(KernelFiles, TheProcessNameIsRefusedBeforeWriting) {
    const bool as_other_user = geteuid() == 0;
    if (as_other_user) {
        if (const auto missing = qor_testing::missing_power_to_become(other_user())) GTEST_SKIP() << *missing;
    }
    ScratchDir dir;
    chmod(dir.path().c_str(), 0755);
    const fs::path source = dir.write("ok.S", source_text);
    chmod(source.c_str(), 0644);
    if (as_other_user) {
        if (const auto missing = sorc_out_of_reach_for(other_user(), dir.path())) GTEST_SKIP() << *missing;
    }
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
        const ToolResult result = run_tool(sorc_arguments(source, row.output), [&] {
            if (!as_other_user) return;
            if (setgroups(0, nullptr) != 0 || setgid(other_user()) != 0 || setuid(other_user()) != 0) _exit(125);
        });
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.errors, row.output.string() + ": error: cannot write the output: " + row.message + "\n");
    }
}

const char* const hostname = "qor-sdk-test";

// The host name of the holder's UTS namespace bind-mounted onto `file`.
std::string hostname_onto(const fs::path& file) {
    if (sethostname(hostname, std::strlen(hostname)) != 0) return qor_testing::kernel_refusal("sethostname");
    if (mount("/proc/sys/kernel/hostname", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return qor_testing::kernel_refusal("bind-mounting /proc/sys/kernel/hostname");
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
    return qor_testing::kernel_refusal("mounting binfmt_misc");
}

// A directory the output cannot be replaced in, as a read-only mount is, so
// that sorc would write the file in place.
std::string hostname_in_a_read_only_directory(const fs::path& scratch) {
    const fs::path directory = scratch / "ro";
    if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return qor_testing::kernel_refusal("making a read-only mount");
    }
    return hostname_onto(directory / "host.gp");
}

std::string hostname_in_a_writable_directory(const fs::path& scratch) { return hostname_onto(scratch / "rw/host.gp"); }

class KernelFiles : public testing::TestWithParam<KernelFileRow> {};

TEST_P(KernelFiles, AreNeverOpenedForWriting) {
    const KernelFileRow& row = GetParam();
    ScratchDir dir;
    const fs::path source = dir.write("ok.S", source_text);
    for (const char* directory : {"binfmt", "ro", "rw"}) fs::create_directory(dir.path() / directory);
    dir.write("ro/host.gp", "");
    dir.write("rw/host.gp", "");
    fs::create_symlink("binfmt/register", dir.path() / "register.gp");
    const qor_testing::NamespaceHolder holder(
        row.namespaces, [&] { return row.set_up(dir.path()); }, dir.path() / row.written_file);
    ASSERT_EQ(holder.failure(), "");
    if (!holder.refusal().empty()) GTEST_SKIP() << "the kernel refused the namespaces or mounts: " << holder.refusal();
    if (row.statfs_fails && !qor_testing::calls_can_be_refused()) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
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
    EXPECT_FALSE(holder.written()) << "the kernel file was opened for writing";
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
