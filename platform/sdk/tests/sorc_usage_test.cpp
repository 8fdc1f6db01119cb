/*
 * Runs the built sorc as its own process and checks how it ends on bad command lines and
 * unreachable files: the exit status, the exact first text on standard error, that no output file
 * appears, and how arguments and paths are escaped in messages. A last test checks that each
 * spelling of -D and several -O levels are accepted and that the defines are recorded in the
 * output's metadata.
 */
#include <gtest/gtest.h>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// Usage errors exit 2 and print the message followed by the usage text; file errors, tested below,
// exit 1 without it.
TEST(SorcUsage, BadCommandLinesExitWithTwoAndWriteNothing) {
    struct Row {
        std::vector<std::string> arguments;  // SRC and OUT stand for the paths
        std::string message;
    };
    // Control bytes are escaped as hex, \a becoming \x07, while \r, \n and \t keep their short
    // escapes. The long option shows the cut: the argument is 100 bytes, two dashes and 98 x, and
    // the message keeps its first 32 bytes, adds ... and gives the full length.
    const Row rows[] = {
        {{"-O2", "SRC", "-o", "OUT"}, "sorc: error: missing --target"},
        {{"--target", "qor20", "SRC", "-o", "OUT"}, "sorc: error: unknown target 'qor20'; expected qor21"},
        {{"--target", "qor21", "SRC"}, "sorc: error: missing -o OUTPUT"},
        {{"--target", "qor21", "-o", "OUT"}, "sorc: error: no source file"},
        {{"--target", "qor21", "SRC", "SRC", "-o", "OUT"}, "sorc: error: 2 source files; expected one"},
        {{"--target", "qor21", "--verbose", "SRC", "-o", "OUT"}, "sorc: error: unknown option '--verbose'"},
        {{"--target", "qor21", "-D1X", "SRC", "-o", "OUT"},
         "sorc: error: bad define name '1X'; expected [A-Za-z_][A-Za-z0-9_]*"},
        {{"--target", "qor21", "-DA-B", "SRC", "-o", "OUT"},
         "sorc: error: bad define name 'A-B'; expected [A-Za-z_][A-Za-z0-9_]*"},
        {{"--target", "qor21", "SRC", "-o", "OUT", "-D"}, "sorc: error: -D needs a name"},
        {{"--target", "qor21", "--qor-compress=lz4", "SRC", "-o", "OUT"},
         "sorc: error: unknown option '--qor-compress=lz4'"},
        {{"--target", "qor21", "--qor-exec=0x1000000000", "SRC", "-o", "OUT"},
         "sorc: error: bad address in '--qor-exec=0x1000000000'; expected a 32-bit number"},
        {{"--target", "qor21", "--qor-exec=0x4C000", "--qor-rel", "SRC", "-o", "OUT"},
         "sorc: error: --qor-exec writes an executable; --qor-compress, --qor-xindex and --qor-rel do not apply"},
        // arguments are shown as source tokens are: escaped, and cut when long
        {{"--target", "qor\x1b[2J", "SRC", "-o", "OUT"}, "sorc: error: unknown target 'qor\\x1b[2J'; expected qor21"},
        {{"--target", "qor21", "--\a\r", "SRC", "-o", "OUT"}, "sorc: error: unknown option '--\\x07\\r'"},
        {{"--target", "qor21", "-DA\nB", "SRC", "-o", "OUT"},
         "sorc: error: bad define name 'A\\nB'; expected [A-Za-z_][A-Za-z0-9_]*"},
        {{"--target", "qor21", "--qor-exec=0x\t\x9b", "SRC", "-o", "OUT"},
         "sorc: error: bad address in '--qor-exec=0x\\t\\x9b'; expected a 32-bit number"},
        {{"--target", "qor21", "--" + std::string(98, 'x'), "SRC", "-o", "OUT"},
         "sorc: error: unknown option '--" + std::string(30, 'x') + "...' (100 bytes)"},
    };
    // Each row gets its own directory, so an output left by one row cannot fail the next.
    for (const Row& row : rows) {
        ScratchDir dir;
        const auto source = dir.write("ok.S", "        .text\n        nop\n");
        const auto output = dir.path() / "ok.gp";
        std::vector<std::string> arguments{sorc_path()};
        for (const std::string& argument : row.arguments) {
            // SRC and OUT become the real paths wherever they stand, so the duplicate-source row
            // passes the same file twice.
            arguments.push_back(argument == "SRC" ? source.string() : argument == "OUT" ? output.string() : argument);
        }
        const ToolResult result = run_tool(arguments);
        EXPECT_EQ(result.exit_code, 2) << row.message;
        // Only the start is compared; the usage text after the message is not pinned here.
        EXPECT_TRUE(result.errors.starts_with(row.message + "\nusage: sorc")) << result.errors;
        // sorc must reject the line before creating anything at OUT.
        EXPECT_FALSE(std::filesystem::exists(output)) << row.message;
        EXPECT_TRUE(result.output.empty());
    }
}

// A missing source and a missing output directory are file errors: exit 1, exactly one line on
// standard error, and no usage text.
TEST(SorcUsage, UnreadableSourceAndUnwritableOutputExitWithOne) {
    ScratchDir dir;
    const auto missing = dir.path() / "missing.S";
    ToolResult result = run_tool({sorc_path(), "--target", "qor21", missing.string(), "-o",
                                  (dir.path() / "out.gp").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.errors, missing.string() + ": error: cannot read the source: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.gp"));

    const auto source = dir.write("ok.S", "        .text\n        nop\n");
    // The parent directory does not exist, so the output cannot be created however sorc opens it.
    const auto unwritable = dir.path() / "no-such-dir" / "out.gp";
    result = run_tool({sorc_path(), "--target", "qor21", source.string(), "-o", unwritable.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.errors, unwritable.string() + ": error: cannot write the output: No such file or directory\n");
}

// A path is shown as it is unless it holds a control character; then it is
// quoted and escaped as arguments are, so one error stays one line and
// nothing reaches the terminal as a control sequence.
TEST(SorcUsage, PathsInErrorsHoldNoControlCharacters) {
    struct Row {
        std::string source;  // names in the scratch directory, DIR standing for it
        std::string output;
        std::string errors;
    };
    // 0x9b alone, and the same control spelled in UTF-8 as C2 9B, are escaped byte by byte, as is
    // 0xF8, a byte that never occurs in UTF-8. The guard rows show that quoting is chosen by
    // control bytes alone, not by spaces, quotes or valid UTF-8.
    const Row rows[] = {
        {"missing\x1b[31m\n.S", "out.gp",
         "'DIR/missing\\x1b[31m\\n.S': error: cannot read the source: No such file or directory\n"},
        {"ok.S", "no\x1b]0;title\x07\ndir/out.gp",
         "'DIR/no\\x1b]0;title\\x07\\ndir/out.gp': error: cannot write the output: No such file or directory\n"},
        {"ok.S", "no\x9b" "2J/out.gp",
         "'DIR/no\\x9b2J/out.gp': error: cannot write the output: No such file or directory\n"},
        {"ok.S", "n\xc2\x9b" "2J/out.gp",
         "'DIR/n\\xc2\\x9b2J/out.gp': error: cannot write the output: No such file or directory\n"},
        {"ok.S", "n\xf8\x90\x80\x80/out.gp",
         "'DIR/n\\xf8\\x90\\x80\\x80/out.gp': error: cannot write the output: No such file or directory\n"},
        // guards: spaces, quotes and UTF-8 stay as they are
        {"ok.S", "n\xc3\xb6 'dir'/out.gp",
         "DIR/n\xc3\xb6 'dir'/out.gp: error: cannot write the output: No such file or directory\n"},
        {"missing \"q\".S", "out.gp",
         "DIR/missing \"q\".S: error: cannot read the source: No such file or directory\n"},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        dir.write("ok.S", "        .text\n        nop\n");
        const std::string scratch = dir.path().string();
        // The names are joined as text, so the control bytes reach sorc untouched inside one
        // argument.
        const ToolResult result = run_tool({sorc_path(), "--target", "qor21", scratch + "/" + row.source, "-o",
                                            scratch + "/" + row.output});
        std::string errors = row.errors;
        // Each expected text holds DIR once, and only its first occurrence is replaced.
        errors.replace(errors.find("DIR"), 3, scratch);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.errors, errors);
    }
}

// -DTWO=ignored is recorded as TWO, and -D with the name in the next argument defines THREE; -O0
// before --target and -O3 after it are both accepted.
TEST(SorcUsage, AcceptsEveryDefineSpellingAndOptimisationLevel) {
    ScratchDir dir;
    const auto source = dir.write("defs.S",
                                  "        .text\n"
                                  "#ifdef ONE\n        .word 1\n#endif\n"
                                  "#ifdef TWO\n        .word 2\n#endif\n"
                                  "#ifdef THREE\n        .word 3\n#endif\n");
    const auto output = dir.path() / "defs.gp";
    const ToolResult result = run_tool({sorc_path(), "-O0", "--target", "qor21", "-DONE", "-DTWO=ignored", "-D",
                                        "THREE", "-O3", source.string(), "-o", output.string()});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    const ToolResult metadata = run_tool({objdump_path(), "metadata", "qor21", output.string()});
    const std::string json(metadata.output.begin(), metadata.output.end());
    // The defines are recorded by name, in command-line order.
    EXPECT_NE(json.find("\"defines\":[\"ONE\",\"TWO\",\"THREE\"]"), std::string::npos) << json;
    // 12 bytes is three .word directives of 4 bytes each, so all three #ifdef blocks were
    // assembled.
    EXPECT_NE(json.find("\"size\":12"), std::string::npos) << json;
}

}  // namespace
}  // namespace qor_sdk_test
