#include "output_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace qor_sdk_test {

namespace fs = std::filesystem;

std::vector<std::string> sorc_arguments(const fs::path& source, const fs::path& output, bool executable) {
    std::vector<std::string> arguments{sorc_path(), "--target", "qor21", "-O2"};
    if (executable) arguments.push_back("--qor-exec=0x4C000");
    arguments.insert(arguments.end(), {source.string(), "-o", output.string()});
    return arguments;
}

std::vector<std::uint8_t> reference_output(const ScratchDir& dir, const fs::path& source, bool executable) {
    const fs::path reference = dir.path() / "reference.out";
    const ToolResult result = run_tool(sorc_arguments(source, reference, executable));
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    std::vector<std::uint8_t> bytes = read_file(reference);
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
        if (entry.path().filename().string().starts_with(".sorc-")) temporaries.push_back(entry.path());
    }
    return temporaries;
}

uid_t other_user() {
    return geteuid() == qor_testing::some_user ? qor_testing::another_user : qor_testing::some_user;
}

qor_testing::MissingPower sorc_out_of_reach_for(uid_t user, const fs::path& dir) {
    return qor_testing::out_of_reach_for(user, {dir, sorc_path()});
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t native_architecture = 0;  // unknown here: the tests are skipped
#endif

}  // namespace

bool unnamed_files_can_be_hidden() { return native_architecture != 0; }

void without_unnamed_files() {
    constexpr std::uint32_t unnamed_flag = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags: the low word
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed_flag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(125);
    }
}

bool directory_events_signalled() {
    ScratchDir dir;
    const int watched = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool watching = watched >= 0 && fcntl(watched, F_NOTIFY, DN_CREATE) == 0;
    if (watched >= 0) close(watched);
    return watching;
}

void signal_on_directory_event(const fs::path& directory, long events, int signal) {
    // without O_CLOEXEC: the watch lasts while this descriptor is open
    const int watched = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (watched < 0 || fcntl(watched, F_SETSIG, signal) != 0 || fcntl(watched, F_NOTIFY, events) != 0) _exit(124);
}

}  // namespace qor_sdk_test
