// Where sorc's output goes: a regular file or a missing path is replaced
// whole through a temporary file nobody else could have planted, while a
// device node or a FIFO the user named is written in place and stays what it
// was. Device nodes are made here (as root) and never taken from /dev.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

const char* const source_text = "        .text\n        nop\n";

std::vector<std::string> sorc_arguments(const fs::path& source, const fs::path& output, bool executable) {
    std::vector<std::string> arguments{sorc_path(), "--target", "qor21", "-O2"};
    if (executable) arguments.push_back("--qor-exec=0x4C000");
    arguments.insert(arguments.end(), {source.string(), "-o", output.string()});
    return arguments;
}

// The bytes sorc writes for `source` into a fresh regular file.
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

// Someone who can write the output directory guesses the temporary names
// sorc could use and points them at a file of theirs.
TEST(OutputPaths, TemporaryFileIsNeverOpenedThroughAPlantedLink) {
    for (const bool executable : {false, true}) {
        ScratchDir dir;
        const fs::path source = dir.write("ok.S", source_text);
        const std::vector<std::uint8_t> expected = reference_output(dir, source, executable);
        const fs::path victim = dir.write("victim", "not sorc's file\n");
        const fs::path output = dir.path() / "out.gp";
        const ToolResult result = run_tool(sorc_arguments(source, output, executable), [&] {
            const std::string guess = output.string() + ".tmp." + std::to_string(getpid());
            if (symlink(victim.c_str(), guess.c_str()) != 0) _exit(126);
        });
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(text_of(victim), "not sorc's file\n") << "sorc wrote through a link it did not create";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
        EXPECT_EQ(read_file(output), expected);
        // the source, the victim, the planted link and the output
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4) << "a temporary file was left behind";
    }
}

// What `path` itself is, for messages: "regular file", "fifo",
// "character device 1:3" and so on.
std::string kind_of(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "missing";
    switch (status.st_mode & S_IFMT) {
        case S_IFREG: return "regular file";
        case S_IFLNK: return "symbolic link";
        case S_IFIFO: return "fifo";
        case S_IFCHR:
            return "character device " + std::to_string(major(status.st_rdev)) + ":" +
                   std::to_string(minor(status.st_rdev));
        default: return "other";
    }
}

// Makes the output path what the row wants; false where only root may.
using MakeOutput = bool (*)(const ScratchDir& dir, const fs::path& output);

bool make_device(const fs::path& output, dev_t device) {
    if (mknod(output.c_str(), S_IFCHR | 0600, device) == 0) return true;
    EXPECT_EQ(errno, EPERM) << output;
    return false;
}

TEST(OutputPaths, EachKindOfPathIsWrittenTheWayItCan) {
    struct Row {
        std::string name;
        MakeOutput make;
        std::string after;    // what the output path is afterwards
        int exit_code;
        std::string message;  // after "<output>: error: "
    };
    const Row rows[] = {
        {"regular file", [](const ScratchDir& dir, const fs::path&) { return !dir.write("out.gp", "old\n").empty(); },
         "regular file", 0, ""},
        // the link is replaced, never written through
        {"link to a regular file",
         [](const ScratchDir& dir, const fs::path& output) {
             fs::create_symlink(dir.write("target", "old\n"), output);
             return true;
         },
         "regular file", 0, ""},
        {"fifo", [](const ScratchDir&, const fs::path& output) { return mkfifo(output.c_str(), 0600) == 0; },
         "fifo", 0, ""},
        {"null-like device", [](const ScratchDir&, const fs::path& output) { return make_device(output, makedev(1, 3)); },
         "character device 1:3", 0, ""},
        {"full-like device", [](const ScratchDir&, const fs::path& output) { return make_device(output, makedev(1, 7)); },
         "character device 1:7", 1, "cannot write the output: No space left on device"},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        const fs::path source = dir.write("ok.S", source_text);
        const std::vector<std::uint8_t> expected = reference_output(dir, source, false);
        const fs::path output = dir.path() / "out.gp";
        if (!row.make(dir, output)) {
            std::cerr << "skipped " << row.name << ": making device nodes needs root\n";
            continue;
        }
        const std::size_t entries = std::distance(fs::directory_iterator(dir.path()), {});
        // Opened before sorc runs, so sorc's open finds a reader; its few
        // hundred bytes wait in the pipe until sorc has exited.
        const int reader = row.after == "fifo" ? open(output.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const ToolResult result = run_tool(sorc_arguments(source, output, false));
        EXPECT_EQ(result.exit_code, row.exit_code) << row.name << ": " << result.errors;
        EXPECT_EQ(result.errors, row.message.empty() ? "" : output.string() + ": error: " + row.message + "\n")
            << row.name;
        EXPECT_EQ(kind_of(output), row.after) << row.name;
        if (row.after == "regular file") {
            EXPECT_EQ(read_file(output), expected) << row.name;
        }
        if (reader >= 0) {
            std::vector<std::uint8_t> received(65536);
            const ssize_t got = read(reader, received.data(), received.size());
            received.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            close(reader);
            EXPECT_EQ(received, expected) << row.name;
        }
        if (fs::exists(dir.path() / "target")) {
            EXPECT_EQ(text_of(dir.path() / "target"), "old\n") << "sorc wrote through the link";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), entries)
            << row.name << ": a temporary file was left behind";
    }
}

}  // namespace
}  // namespace qor_sdk_test
