// A file-size limit (ulimit -f, prlimit --fsize) below the output: the write
// fails with EFBIG and the tool says so with its error status, instead of
// being ended by SIGXFSZ without a word. Nothing new is left beside the
// output; a file written in place keeps what was written up to the limit.
// The tools start with SIGXFSZ at its default action, as a shell starts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

// A megabyte of data, far past the limit.
const char* const large_source = "        .data\n        .space 0x100000\n";
constexpr rlim_t size_limit = 100000;

void under_the_size_limit() {
    const rlimit limit{size_limit, size_limit};
    if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
}

// What the output holds afterwards.
enum class Left {
    nothing,   // no output was there, and none is
    old_file,  // the file replaced keeps its old bytes
    head,      // written in place: the object's first bytes, up to the limit
};

struct LimitedRow {
    const char* name;
    bool without_unnamed;  // the named temporary, as on file systems without O_TMPFILE
    void (*prepare)(const fs::path& output);
    Left left;
};

void PrintTo(const LimitedRow& row, std::ostream* out) { *out << row.name; }

void write_old_file(const fs::path& output) { std::ofstream(output) << "old\n"; }

class FileSizeLimit : public testing::TestWithParam<LimitedRow> {};

TEST_P(FileSizeLimit, IsAReportedFailureThatLeavesNothingNew) {
    const LimitedRow& row = GetParam();
    if (row.without_unnamed && !unnamed_files_can_be_hidden()) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    ScratchDir dir;
    const fs::path source = dir.write("large.S", large_source);
    const std::vector<std::uint8_t> expected = reference_output(dir, source);
    ASSERT_GT(expected.size(), size_limit);
    const fs::path output = dir.path() / "out.gp";
    if (row.prepare) row.prepare(output);

    const ToolResult result = run_tool(sorc_arguments(source, output), [&] {
        if (row.without_unnamed) without_unnamed_files();
        under_the_size_limit();
    });

    EXPECT_EQ(result.exit_code, 1) << "-1: ended by signal " << result.signal;
    EXPECT_EQ(result.errors, output.string() + ": error: cannot write the output: File too large\n");
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<fs::path>()) << "a temporary file was left behind";
    switch (row.left) {
        case Left::nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(output))); break;
        case Left::old_file: EXPECT_EQ(text_of(output), "old\n"); break;
        case Left::head:
            EXPECT_EQ(read_file(output),
                      std::vector<std::uint8_t>(expected.begin(), expected.begin() + static_cast<long>(size_limit)));
            break;
    }
}

// A second link makes the file one that is written in place.
void hard_linked(const fs::path& output) {
    write_old_file(output);
    fs::create_hard_link(output, output.parent_path() / "second");
}

INSTANTIATE_TEST_SUITE_P(Rows, FileSizeLimit,
                         testing::Values(LimitedRow{"new_file", false, nullptr, Left::nothing},
                                         LimitedRow{"new_file_named_temporary", true, nullptr, Left::nothing},
                                         LimitedRow{"replacing_own_file", false, write_old_file, Left::old_file},
                                         LimitedRow{"replacing_own_file_named_temporary", true, write_old_file,
                                                    Left::old_file},
                                         LimitedRow{"in_place", false, hard_linked, Left::head}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output on a file under the limit: both tools report the failed
// write.
TEST(FileSizeLimit, StandardOutputOnAFileIsAReportedFailure) {
    ScratchDir dir;
    const fs::path source = dir.write("large.S", large_source);
    const fs::path gp = dir.path() / "large.gp";
    ASSERT_EQ(run_tool(sorc_arguments(source, gp)).exit_code, 0);
    struct Row {
        std::vector<std::string> arguments;
        std::string errors;
    };
    const Row rows[] = {
        {sorc_arguments(source, "/dev/stdout"), "/dev/stdout: error: cannot write the output: File too large\n"},
        {{objdump_path(), "extract", "qor21", gp.string()}, "sor-objdump: error: standard output: File too large\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.front());
        const ToolResult result = run_tool(row.arguments, under_the_size_limit);
        EXPECT_EQ(result.exit_code, 1) << "-1: ended by signal " << result.signal;
        EXPECT_EQ(result.errors, row.errors);
        EXPECT_EQ(result.output.size(), size_limit);
    }
}

}  // namespace
}  // namespace qor_sdk_test
