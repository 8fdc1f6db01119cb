// The two lines a trace file that fails gives: its path is quoted, so that a
// control character or a stray byte in QOR_SIMULATOR_TRACE can neither end
// the line early nor reach the terminal raw. Every path lies in a scratch
// directory of the test's own.
#include "diagnostics.hpp"
#include "sim_host.hpp"

#include <gtest/gtest.h>
#include <qor/testing/powers.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using qor_sim_test::stderr_lines;

class TraceMessages : public testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::filesystem::temp_directory_path() / ("qor-sim-trace-messages-" + std::to_string(::getpid()));
        std::filesystem::remove_all(scratch_);
        std::filesystem::create_directory(scratch_);
    }
    void TearDown() override { std::filesystem::remove_all(scratch_); }

    std::string scratch() const { return scratch_.string(); }

private:
    std::filesystem::path scratch_;
};

struct TraceName {
    const char* label;
    std::string name;
    const char* shown;  // inside the quotes
};

const TraceName trace_names[] = {
    {"forged line", "a\nFORGED\x1b[31mt", R"(a\nFORGED\u{1b}[31mt)"},
    {"tab and return", "a\tb\rc", R"(a\tb\rc)"},
    {"DEL", "a\x7f" "b", R"(a\u{7f}b)"},
    {"U+009B", "a\xc2\x9b" "2J", R"(a\u{9b}2J)"},
    {"lone 0x9B", "a\x9b" "2J", R"(a\x9b2J)"},
    {"truncated sequence", "a\xe2\x82", R"(a\xe2\x82)"},
    {"backslash and double quote", R"(a"b\c)", R"(a\"b\\c)"},
    {"UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
};

TEST_F(TraceMessages, ATraceThatCannotBeOpenedIsNamedQuoted) {
    for (const TraceName& c : trace_names) {
        SCOPED_TRACE(c.label);
        const std::string directory = scratch() + "/missing/";
        const auto lines = stderr_lines([&] { qor_sim::Diagnostics diagnostics(directory + c.name); });
        EXPECT_EQ(lines, std::vector<std::string>{"qor-sim: trace: cannot open \"" + directory + c.shown + "\""});
    }
}

// A full disk: a character device like /dev/full (1, 7) takes the open and
// refuses every write.
TEST_F(TraceMessages, ATraceThatCannotBeWrittenIsNamedQuoted) {
    if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
    for (const TraceName& c : trace_names) {
        SCOPED_TRACE(c.label);
        const std::string full = scratch() + "/" + c.name;
        ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0) << std::strerror(errno);
        const auto lines = stderr_lines([&] {
            qor_sim::Diagnostics diagnostics(full);
            diagnostics.trace("dev", "a line");
            diagnostics.flush();
        });
        EXPECT_EQ(lines, std::vector<std::string>{"qor-sim: trace: cannot write \"" + scratch() + "/" + c.shown +
                                                  "\": No space left on device"});
    }
}

}  // namespace
