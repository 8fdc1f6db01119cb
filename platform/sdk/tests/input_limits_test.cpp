// Inputs past their limit: a source or compiled program one byte too large,
// and an endless zero device (made here where device nodes can be made), are
// refused after reading at most one byte more than the limit, with one line
// and no output file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <qor/testing/powers.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qor/sdk/limits.hpp"
#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;
using qor_platform_sdk::max_container_size;
using qor_platform_sdk::max_source_size;

// A file of `size` zero bytes that takes no disk space.
fs::path sparse_file(const ScratchDir& dir, const std::string& name, std::size_t size) {
    const fs::path path = dir.write(name, "");
    fs::resize_file(path, size);
    return path;
}

// A node like /dev/zero; empty where device nodes cannot be made.
fs::path zero_device(const ScratchDir& dir, const std::string& name) {
    if (const qor_testing::MissingPower missing = qor_testing::missing_power_to_make_device_nodes()) {
        std::cerr << "skipped the zero device: " << *missing << "\n";
        return {};
    }
    const fs::path path = dir.path() / name;
    EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << path << ": " << std::strerror(errno);
    return path;
}

std::string hex(std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%zx", value);
    return text;
}

TEST(InputLimits, SorcRefusesASourcePastItsLimit) {
    ScratchDir dir;
    for (const fs::path& source : {sparse_file(dir, "big.S", max_source_size + 1), zero_device(dir, "zero.S")}) {
        if (source.empty()) continue;
        const fs::path output = dir.path() / "out.gp";
        const ToolResult result = run_tool({sorc_path(), "--target", "qor21", source.string(), "-o", output.string()});
        EXPECT_EQ(result.exit_code, 1) << source;
        EXPECT_EQ(result.errors, source.string() + ": error: cannot read the source: larger than " +
                                     hex(max_source_size) + " bytes, the limit for a source\n");
        EXPECT_FALSE(fs::exists(output)) << source;
    }
}

TEST(InputLimits, ObjdumpRefusesACompiledProgramPastItsLimit) {
    ScratchDir dir;
    for (const fs::path& file :
         {sparse_file(dir, "big.gp", max_container_size + 1), zero_device(dir, "zero.gp")}) {
        if (file.empty()) continue;
        for (const char* command : {"extract", "metadata"}) {
            const ToolResult result = run_tool({objdump_path(), command, "qor21", file.string()});
            EXPECT_EQ(result.exit_code, 1) << file;
            EXPECT_EQ(result.errors, "sor-objdump: error: " + file.string() + ": larger than " +
                                         hex(max_container_size) + " bytes, the limit for a compiled program\n");
            EXPECT_TRUE(result.output.empty());
        }
    }
}

}  // namespace
}  // namespace qor_sdk_test
