/*
 * Builds sorc's command line, runs it once for the reference bytes, reads files back, finds
 * leftover temporaries and picks a second user. The remaining functions are called in the child
 * before sorc starts, where they refuse system calls or arm a directory watch. When one of them
 * fails it ends the child with 125 or 124, so the test's exit-code check fails.
 */
#include "output_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <qor/testing/refused_calls.hpp>

namespace qor_sdk_test {

namespace fs = std::filesystem;

std::vector<std::string> sorc_arguments(const fs::path& source, const fs::path& output, bool executable) {
    std::vector<std::string> arguments{sorc_path(), "--target", "qor21", "-O2"};
    // Added before the source, so the executable option comes ahead of "-o".
    if (executable) arguments.push_back("--qor-exec=0x4C000");
    arguments.insert(arguments.end(), {source.string(), "-o", output.string()});
    return arguments;
}

std::vector<std::uint8_t> reference_output(const ScratchDir& dir, const fs::path& source, bool executable) {
    const fs::path reference = dir.path() / "reference.out";
    const ToolResult result = run_tool(sorc_arguments(source, reference, executable));
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    std::vector<std::uint8_t> bytes = read_file(reference);
    // Removed so that it does not count among the scratch directory's names.
    fs::remove(reference);
    return bytes;
}

std::string text_of(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<fs::path> temporaries_in(const fs::path& directory) {
    std::vector<fs::path> temporaries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // Named temporaries start with ".sorc-"; after a kill, the test without unnamed files
        // expects exactly one.
        if (entry.path().filename().string().starts_with(".sorc-")) temporaries.push_back(entry.path());
    }
    return temporaries;
}

uid_t other_user() {
    // Whichever of the two test users is not the effective one, so the result never equals this
    // process's user.
    return geteuid() == qor_testing::some_user ? qor_testing::another_user : qor_testing::some_user;
}

qor_testing::MissingPower sorc_out_of_reach_for(uid_t user, const fs::path& dir) {
    return qor_testing::out_of_reach_for(user, {dir, sorc_path()});
}

bool unnamed_files_can_be_hidden() { return qor_testing::calls_can_be_refused(); }

void without_unnamed_files() {
    // O_TMPFILE includes the O_DIRECTORY bit, so masking that bit off leaves only the bit that
    // unnamed opens set; openat calls whose argument 2, the flags, carry it fail with EOPNOTSUPP.
    constexpr std::uint32_t unnamed_flag = O_TMPFILE & ~O_DIRECTORY;
    if (!qor_testing::refuse_call(__NR_openat, 2, unnamed_flag, EOPNOTSUPP)) _exit(125);
}

void without_statfs() {
    if (!qor_testing::refuse_call(__NR_fstatfs, 0, 0, ENOSYS)) _exit(125);
}

bool directory_events_signalled() {
    ScratchDir dir;
    const int watched = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A probe on a fresh directory: F_NOTIFY succeeds only where the kernel supports directory
    // notification.
    const bool watching = watched >= 0 && fcntl(watched, F_NOTIFY, DN_CREATE) == 0;
    if (watched >= 0) close(watched);
    return watching;
}

void signal_on_directory_event(const fs::path& directory, long events, int signal) {
    // without O_CLOEXEC: the watch lasts while this descriptor is open
    const int watched = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    // F_SETSIG picks the signal sent in place of the default SIGIO.
    if (watched < 0 || fcntl(watched, F_SETSIG, signal) != 0 || fcntl(watched, F_NOTIFY, events) != 0) _exit(124);
}

}  // namespace qor_sdk_test
