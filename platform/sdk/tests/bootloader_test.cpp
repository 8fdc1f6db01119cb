/*
 * Checks that the built bootloader image matches a fixed byte sequence exactly, and that sorc's
 * executable output form, chosen with --qor-exec and a load address, rejects sources it cannot
 * hold. Each rejected source must end with exit status 1 and a diagnostic that starts with the
 * source path, and must leave no output file behind.
 */
#include <gtest/gtest.h>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

TEST(Bootloader, IsTheExactExecutableFile) {
    const std::vector<std::uint8_t> expected{
        // ELF32 little-endian header: ET_EXEC, machine 0xF8, entry 0x4C000, one program header at 52
        0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x02, 0x00, 0xF8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x34, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x20, 0x00, 0x01, 0x00, 0x28, 0x00,
        0x00, 0x00, 0x00, 0x00,
        // PT_LOAD at offset 84, vaddr = paddr = 0x4C000, 16 bytes, R+X, align 4
        0x01, 0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00, 0xC0, 0x04, 0x00,
        0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
        // j 0x4C010, stop 2, nop, "QBL1"
        0x04, 0x30, 0xF1, 0x30, 0x02, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3E, 0x51, 0x42, 0x4C, 0x31};
    // The whole file is compared, so any change in length or in a single byte fails the test.
    EXPECT_EQ(read_file(QOR_SDK_TEST_BOOTLOADER), expected);
    readelf_report(QOR_SDK_TEST_BOOTLOADER);
}

TEST(Bootloader, ExecutableFormRefusesRelocationsAndSecondSections) {
    struct Row {
        std::string source;
        std::string message;
    };
    // The first message points at 2:11 because in "        j far" the eight spaces, 'j' and a
    // space fill columns 1 to 10, so 'far' starts at column 11. The second message has no line or
    // column because it is about the source as a whole.
    const Row rows[] = {
        {"        .text\n        j far\n", ":2:11: error: reference to 'far' needs a relocation, which an "
                                           "executable file cannot hold; expected a number\n"},
        {"        .text\n        nop\n        .data\n        .word 1\n",
         ": error: an executable file holds exactly one progbits section; the source has 2 sections\n"},
    };
    for (const Row& row : rows) {
        // A fresh directory for each row keeps an output left by one row from affecting the
        // existence check of the next.
        ScratchDir dir;
        const auto source = dir.write("input.S", row.source);
        const auto output = dir.path() / "out.elf";
        const ToolResult result = run_tool(
            {sorc_path(), "--target", "qor21", "--qor-exec=0x4C000", source.string(), "-o", output.string()});
        EXPECT_EQ(result.exit_code, 1);
        // Each expected message begins with ':', so the source path supplies the prefix.
        EXPECT_EQ(result.errors, source.string() + row.message);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

}  // namespace
}  // namespace qor_sdk_test
