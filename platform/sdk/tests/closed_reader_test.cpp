// A reader that goes away before the tools write: a closed pipe or socket on
// standard output or standard error. The tools see the failed write and
// exit with their error status; they are never ended by SIGPIPE. The tools
// start with SIGPIPE at its default action, as a shell starts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

enum class Reader { pipe, socket };

// Puts a pipe or socket whose reading end is already closed on `target`.
void closed_reader_on(int target, Reader reader) {
    signal(SIGPIPE, SIG_DFL);
    int ends[2];
    const bool made = reader == Reader::pipe ? pipe(ends) == 0 : socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0;
    if (!made || close(ends[0]) != 0 || dup2(ends[1], target) != target) _exit(125);
    close(ends[1]);
}

struct ClosedReaderRow {
    const char* name;
    std::vector<std::string> arguments;  // SORC and OBJDUMP name the tools; SRC, BAD, GP and OUT the scratch files
    int closed;                          // the standard stream whose reader is gone
    Reader reader;
    int exit_code;
    const char* errors;  // standard error when it is still open; OUT stands for the output path
};

void PrintTo(const ClosedReaderRow& row, std::ostream* out) { *out << row.name; }

class ClosedReader : public testing::TestWithParam<ClosedReaderRow> {};

TEST_P(ClosedReader, EndsWithTheToolsErrorStatusNotBySignal) {
    const ClosedReaderRow& row = GetParam();
    ScratchDir dir;
    const fs::path source = dir.write("ok.S", "        .text\n        nop\n");
    const fs::path bad = dir.write("bad.S", "        .text\n        frob\n");
    const fs::path gp = dir.path() / "ok.gp";
    ASSERT_EQ(run_tool({sorc_path(), "--target", "qor21", source.string(), "-o", gp.string()}).exit_code, 0);
    const fs::path output = dir.path() / "out.gp";
    fs::create_symlink("/proc/self/fd/1", output);
    const std::map<std::string, std::string> names{{"SORC", sorc_path()}, {"OBJDUMP", objdump_path()},
                                                   {"SRC", source.string()}, {"BAD", bad.string()},
                                                   {"GP", gp.string()},      {"OUT", output.string()}};
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments) {
        arguments.push_back(names.contains(argument) ? names.at(argument) : argument);
    }

    const ToolResult result = run_tool(arguments, [&] { closed_reader_on(row.closed, row.reader); });

    EXPECT_EQ(result.exit_code, row.exit_code) << "-1: ended by a signal; " << result.errors;
    std::string errors = row.errors;
    if (const auto at = errors.find("OUT"); at != std::string::npos) errors.replace(at, 3, output.string());
    EXPECT_EQ(result.errors, errors);
    EXPECT_TRUE(fs::is_symlink(output)) << "the link to standard output was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClosedReader,
    testing::Values(
        ClosedReaderRow{"sorc_source_error", {"SORC", "--target", "qor21", "BAD", "-o", "OUT"}, 2, Reader::pipe, 1,
                        ""},
        ClosedReaderRow{"sorc_usage_error", {"SORC", "--target", "qor20", "SRC", "-o", "OUT"}, 2, Reader::pipe, 2,
                        ""},
        ClosedReaderRow{"sorc_output_to_standard_output",
                        {"SORC", "--target", "qor21", "SRC", "-o", "OUT"},
                        1,
                        Reader::socket,
                        1,
                        "OUT: error: cannot write the output: Broken pipe\n"},
        ClosedReaderRow{"objdump_extract",
                        {"OBJDUMP", "extract", "qor21", "GP"},
                        1,
                        Reader::pipe,
                        1,
                        "sor-objdump: error: standard output: Broken pipe\n"},
        ClosedReaderRow{"objdump_usage_error", {"OBJDUMP", "extract", "qor20", "GP"}, 2, Reader::pipe, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_sdk_test
