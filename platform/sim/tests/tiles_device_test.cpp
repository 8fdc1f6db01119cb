// The default direct package through the kernel port, as the host drives it:
// load of all 1472 tiles, the session start, the three call phases and the
// final write. Every supervisor completes in state 3, the output equals the
// input, and a second run gives the same dev and exec trace lines; a trace
// that cannot be written is said once and leaves the run as it was.
#include "default_direct_run.hpp"

#include <gtest/gtest.h>
#include <qor/testing/fifo_release.hpp>
#include <qor/testing/powers.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace qor_sim_test;

std::vector<std::string> device_lines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("dev ") || line.starts_with("exec ")) lines.push_back(line);
    }
    return lines;
}

TEST(TilesDevice, DefaultDirectPackageCompletesAndTracesTheSameTwice) {
    std::vector<std::uint8_t> input(64);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(0x3C ^ (i * 13));
    const auto directory = std::filesystem::temp_directory_path();
    const std::string first_trace = (directory / ("tiles-device-a-" + std::to_string(::getpid()))).string();
    const std::string second_trace = (directory / ("tiles-device-b-" + std::to_string(::getpid()))).string();

    qor_sim::SimulatorOptions options;
    options.trace_path = first_trace;
    const DirectRun first = run_default_direct(input, options);
    EXPECT_EQ(first.failed_step, "");
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    EXPECT_EQ(first.output, input);
    EXPECT_EQ(first.completion_state, 3u);
    EXPECT_EQ(first.completion_word, 1u);
    EXPECT_EQ(std::count(first.states.begin(), first.states.end(), 3u), 1472);

    options.trace_path = second_trace;
    const DirectRun second = run_default_direct(input, options);
    EXPECT_EQ(second.output, input);
    const auto first_lines = device_lines(first_trace);
    const auto second_lines = device_lines(second_trace);
    EXPECT_GT(first_lines.size(), 1472u * 20);
    EXPECT_TRUE(first_lines == second_lines);
    std::filesystem::remove(first_trace);
    std::filesystem::remove(second_trace);
}

// A scratch directory of the test's own, for trace files of unusual kinds.
class TraceScratch {
public:
    explicit TraceScratch(const std::string& label)
        : path_(std::filesystem::temp_directory_path() / (label + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }
    ~TraceScratch() { std::filesystem::remove_all(path_); }
    TraceScratch(const TraceScratch&) = delete;
    TraceScratch& operator=(const TraceScratch&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The default direct run with its trace going to `trace_path`; it must pass
// whatever becomes of the trace.
DirectRun passing_run_traced_to(const std::string& trace_path) {
    const std::vector<std::uint8_t> input(64, 0x5A);
    qor_sim::SimulatorOptions options;
    options.trace_path = trace_path;
    DirectRun run = run_default_direct(input, options);
    EXPECT_EQ(run.failed_step, "");
    EXPECT_EQ(run.output, input);
    EXPECT_EQ(run.completion_word, 1u);
    return run;
}

// A trace on a full disk: a character device like /dev/full (1, 7), made in
// a scratch directory, takes the open and refuses every write.
TEST(TilesDevice, ATraceThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
    const TraceScratch scratch("tiles-device-full");
    const std::string full = scratch.file("full");
    if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0) << std::strerror(errno);
    const DirectRun run = passing_run_traced_to(full);
    EXPECT_EQ(run.errors,
              std::vector<std::string>{"qor-sim: trace: cannot write \"" + full + "\": No space left on device"});
}

// A FIFO nobody reads yet would hold the device's open forever, with the
// program's signals blocked: it is a trace that cannot be opened instead.
TEST(TilesDevice, ATraceFifoWithoutAReaderIsNotWaitedOn) {
    const TraceScratch scratch("tiles-device-fifo");
    const std::string fifo = scratch.file("trace");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the open wait after all, a late reader frees it and the test fails.
    qor_testing::FifoRelease release(fifo, std::chrono::seconds(20), qor_testing::FifoRelease::Waiting::Writer);
    const DirectRun run = passing_run_traced_to(fifo);
    EXPECT_FALSE(release.released());
    EXPECT_EQ(run.errors, std::vector<std::string>{"qor-sim: trace: cannot open \"" + fifo + "\""});
}

}  // namespace
