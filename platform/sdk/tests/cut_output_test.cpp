// A regular file sorc writes from its start, in place or as its temporary
// file, must hold exactly the object once written; a file system that kept
// less without a word, or another writer that cut the file meanwhile, fails
// the run, naming both sizes, and a temporary file is then removed, never
// linked in. Here a second process cuts the file to 5 bytes through
// /proc/PID/fd/N while sorc is stopped right after its write (the kernel
// sends SIGSTOP on every write in the directory, through dnotify).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

constexpr off_t cut_size = 5;

// The descriptors sorc holds open for writing on files in `directory`, as
// /proc/PID/fd/N names.
std::vector<fs::path> written_files(pid_t sorc, const fs::path& directory) {
    std::vector<fs::path> files;
    const fs::path descriptors = "/proc/" + std::to_string(sorc) + "/fd";
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors)) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (error || !target.starts_with(directory.string() + "/")) continue;
        std::ifstream info("/proc/" + std::to_string(sorc) + "/fdinfo/" + entry.path().filename().string());
        std::string field;
        int open_flags = O_RDONLY;
        while (info >> field) {
            if (field == "flags:") info >> std::oct >> open_flags;
        }
        if ((open_flags & O_ACCMODE) != O_RDONLY) files.push_back(entry.path());
    }
    return files;
}

struct CutRow {
    const char* name;
    bool without_unnamed;  // the named temporary, as on file systems without O_TMPFILE
    void (*prepare)(const fs::path& output);
    bool in_place;  // the file itself is cut and left so; else the output is as it was
};

void PrintTo(const CutRow& row, std::ostream* out) { *out << row.name; }

void write_old_file(const fs::path& output) { std::ofstream(output) << "old\n"; }

// A second link makes the file one that is written in place.
void hard_linked(const fs::path& output) {
    write_old_file(output);
    fs::create_hard_link(output, output.parent_path() / "second");
}

class CutOutput : public testing::TestWithParam<CutRow> {};

TEST_P(CutOutput, FailsNamingBothSizes) {
    const CutRow& row = GetParam();
    if (row.without_unnamed && !unnamed_files_can_be_hidden()) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    if (!directory_events_signalled()) GTEST_SKIP() << "this kernel signals no directory events";
    ScratchDir dir;
    const fs::path source = dir.write("ok.S", "        .text\n        nop\n");
    const std::vector<std::uint8_t> expected = reference_output(dir, source);
    const fs::path output = dir.path() / "out.gp";
    if (row.prepare) row.prepare(output);
    int pid_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
    std::optional<pid_t> sorc;
    int cuts = 0;

    const ToolResult result = run_tool(
        sorc_arguments(source, output),
        [&] {
            const pid_t self = getpid();
            if (write(pid_pipe[1], &self, sizeof self) != sizeof self) _exit(125);
            if (row.without_unnamed) without_unnamed_files();
            signal_on_directory_event(dir.path(), DN_MODIFY | DN_MULTISHOT, SIGSTOP);
        },
        [&](int) {
            pid_t pid = 0;
            if (!sorc && read(pid_pipe[0], &pid, sizeof pid) == sizeof pid) sorc = pid;
            if (!sorc) return;
            // once the bytes are in (an in-place file is first emptied, which stops sorc too)
            for (const fs::path& file : written_files(*sorc, dir.path())) {
                struct stat status {};
                const bool written = stat(file.c_str(), &status) == 0 && status.st_size > cut_size;
                if (written && truncate(file.c_str(), cut_size) == 0) ++cuts;
            }
        });
    close(pid_pipe[0]);
    close(pid_pipe[1]);

    ASSERT_EQ(cuts, 1) << "the file sorc wrote was not cut";
    EXPECT_EQ(result.exit_code, 1) << result.errors;
    EXPECT_EQ(result.errors, output.string() + ": error: cannot write the output: " + output.string() + " holds " +
                                 std::to_string(cut_size) + " bytes after the write, not the object's " +
                                 std::to_string(expected.size()) + "\n");
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<fs::path>()) << "a temporary file was left behind";
    if (row.in_place) {
        EXPECT_EQ(read_file(output), std::vector<std::uint8_t>(expected.begin(), expected.begin() + cut_size));
    } else if (row.prepare) {
        EXPECT_EQ(text_of(output), "old\n");
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << "the cut temporary file was linked in";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutOutput,
                         testing::Values(CutRow{"in_place", false, hard_linked, true},
                                         CutRow{"new_file", false, nullptr, false},
                                         CutRow{"new_file_named_temporary", true, nullptr, false},
                                         CutRow{"replacing_own_file", false, write_old_file, false},
                                         CutRow{"replacing_own_file_named_temporary", true, write_old_file, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_sdk_test
