// Running out of memory in any step of the SDK library comes back as that
// step's error, so the tools can say in one line what ran out instead of
// aborting. Large allocations are made to fail; small ones still succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <qor/testing/allocation_limit.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qor/sdk/assembly.hpp"
#include "qor/sdk/container.hpp"
#include "qor/sdk/elf_writer.hpp"
#include "qor/sdk/input_file.hpp"
#include "qor/sdk/metadata.hpp"
#include "qor/sdk/object.hpp"

namespace qor_platform_sdk {
namespace {

// The size handed to ScopedAllocationLimit; the tests rely on allocations above it failing.
constexpr std::size_t largest_allocation = 0x10000;

// A megabyte section and enough symbols that every step needs one
// allocation above the limit.
std::string large_source() {
    // The 0x100000-byte section is sixteen times the limit, and the 5000 global names grow the
    // symbol table and metadata.
    std::string source = ".data\na: .space 0x100000\n.global s0";
    for (int i = 1; i < 5000; ++i) source += ",s" + std::to_string(i);
    return source + "\n.word a\n";
}

// EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Object large_object() {
    auto program = assemble(large_source(), {});
    EXPECT_TRUE(program.has_value());
    auto object = build_object(std::move(*program), "large.S", false);
    EXPECT_TRUE(object.has_value());
    return std::move(*object);
}

TEST(OutOfMemory, AssemblyStepsReturnTheirError) {
    // Both programs are built before the limit is set, so later steps get valid input and only
    // their own allocations are limited.
    auto program = assemble(large_source(), {});
    ASSERT_TRUE(program.has_value());
    auto executable_program = assemble(".text\n.space 0x100000\n", {});
    ASSERT_TRUE(executable_program.has_value());
    // The limit lasts until the end of the test, so it covers all three steps.
    qor_testing::ScopedAllocationLimit limit(largest_allocation);

    auto assembled = assemble(large_source(), {});
    ASSERT_FALSE(assembled.has_value());
    EXPECT_EQ(assembled.error().where.line, 2u);
    EXPECT_EQ(assembled.error().message, "out of memory while assembling");

    auto object = build_object(std::move(*program), "large.S", false);
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().message, "out of memory while building the symbol table");

    auto executable = write_executable(*executable_program, 0x4C000);
    ASSERT_FALSE(executable.has_value());
    EXPECT_EQ(executable.error().message, "out of memory while writing the executable");
}

TEST(OutOfMemory, WritingStepsReturnTheirError) {
    const Object object = large_object();
    // The ELF buffer is allocated before the limit, so only make_container's own allocation can
    // fail.
    const std::vector<std::uint8_t> elf(0x100000);
    qor_testing::ScopedAllocationLimit limit(largest_allocation);

    auto written = write_relocatable(object, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "out of memory while writing the object");

    auto metadata = metadata_json(object, "large.S", {});
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error(), "out of memory while writing the metadata");

    auto container = make_container(elf, "{}");
    ASSERT_FALSE(container.has_value());
    EXPECT_EQ(container.error(), "out of memory while writing the compiled program");
}

TEST(OutOfMemory, ReadingReturnsItsError) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("qor-sdk-oom-" + std::to_string(::getpid()));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Seeking to the last byte and writing a zero makes a 0x100000-byte file without writing the
    // rest.
    std::fseek(file, 0x100000 - 1, SEEK_SET);
    std::fputc(0, file);
    std::fclose(file);
    std::expected<std::vector<std::uint8_t>, std::string> read;
    {
        // The limit covers only the read, so removing the file and the checks run without it.
        qor_testing::ScopedAllocationLimit limit(largest_allocation);
        // The 0x200000 bound is larger than the file, so the failure comes from memory and not
        // from the size check.
        read = read_bounded_file(path, 0x200000, "a test file");
    }
    std::filesystem::remove(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "out of memory");
}

}  // namespace
}  // namespace qor_platform_sdk
