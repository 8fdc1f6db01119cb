// sor-objdump on good and damaged compiled programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// Lays out a compiled program: an 8-byte magic, the ELF size and the JSON size as 32-bit
// little-endian words, then the ELF and JSON bytes. The header is 16 bytes, so a 52-byte ELF with
// "{}" gives 16 + 52 + 2 = 70 bytes, the figure the damaged-file rows expect.
std::vector<std::uint8_t> container(const std::vector<std::uint8_t>& elf, const std::string& json) {
    std::vector<std::uint8_t> bytes{'Q', 'O', 'R', 'G', 'P', '1', '\n', 0};
    for (std::uint32_t size : {static_cast<std::uint32_t>(elf.size()), static_cast<std::uint32_t>(json.size())}) {
        // Shifting by 0, 8, 16 and 24 writes the low byte first.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    }
    bytes.insert(bytes.end(), elf.begin(), elf.end());
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
}

TEST(Objdump, ExtractAndMetadataCopyTheStoredBytes) {
    ScratchDir dir;
    // A bare 52-byte ELF32 header: magic, class 1 (32-bit), data 1 (little-endian), version 1,
    // everything else zero.
    std::vector<std::uint8_t> elf(52, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    // Offset 18 is the low byte of e_machine. 0xF8 is the machine the tool checks for, according
    // to the "expected 0xf8" row below.
    elf[18] = 0xF8;
    elf[40] = 0x0A;  // a newline and a NUL inside must pass untouched
    const auto gp = dir.write_bytes("hand.gp", container(elf, "{\"k\":1}"));
    // extract must write the stored ELF bytes to stdout unchanged, byte 40 included.
    ToolResult result = run_tool({objdump_path(), "extract", "qor21", gp.string()});
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.output, elf);
    result = run_tool({objdump_path(), "metadata", "qor21", gp.string()});
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "{\"k\":1}");
}

// Assembles a real source with sorc and checks both the key order and the values of the metadata.
TEST(Objdump, MetadataDescribesTheObject) {
    ScratchDir dir;
    const auto source = dir.write("meta.S", "        .text\n        .global f\nf:      j f\n        .bss\n"
                                            "        .space 8\n");
    const auto gp = dir.path() / "meta.gp";
    // -DX is expected back as the single entry of "defines".
    ASSERT_EQ(run_tool({sorc_path(), "--target", "qor21", "-DX", source.string(), "-o", gp.string()}).exit_code, 0);
    const ToolResult result = run_tool({objdump_path(), "metadata", "qor21", gp.string()});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    // ordered_json keeps keys in file order, so the `keys` check tests the order the tool writes
    // them in.
    const auto json = nlohmann::ordered_json::parse(result.output.begin(), result.output.end());
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "target", "source", "defines", "sections", "symbols",
                                              "relocations"}));
    EXPECT_EQ(json["tool"], "sorc");
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["target"], "qor21");
    EXPECT_EQ(json["source"], source.string());
    EXPECT_EQ(json["defines"], nlohmann::ordered_json::array({"X"}));
    // dump() has no spaces and keeps insertion order, so these string comparisons also fix the key
    // order inside each entry.
    EXPECT_EQ(json["sections"][0].dump(), R"({"name":".text","type":"progbits","flags":"ax","align":4,"size":4})");
    EXPECT_EQ(json["sections"][1].dump(), R"({"name":".bss","type":"nobits","flags":"aw","align":1,"size":8})");
    EXPECT_EQ(json["symbols"][0].dump(), R"({"name":"meta.S","binding":"local","type":"file","section":"ABS","value":0})");
    EXPECT_EQ(json["symbols"][3].dump(), R"({"name":"f","binding":"global","type":"func","section":".text","value":0})");
    // The single relocation comes from `j f` at offset 0 of .text.
    EXPECT_EQ(json["relocations"].dump(), R"([{"section":".text","offset":0,"type":8,"symbol":"f","addend":0}])");
}

TEST(Objdump, RefusesDamagedFilesAndBadCommandLines) {
    ScratchDir dir;
    std::vector<std::uint8_t> elf(52, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    elf[18] = 0xF8;
    // One trailing byte makes 71 against the announced 70; dropping the last JSON byte makes 69.
    std::vector<std::uint8_t> too_long = container(elf, "{}");
    too_long.push_back(0);
    std::vector<std::uint8_t> too_short = container(elf, "{}");
    too_short.pop_back();
    std::vector<std::uint8_t> other_machine = elf;
    // 0x3E replaces the expected machine byte, giving the "machine 0x3e" error.
    other_machine[18] = 0x3E;
    std::vector<std::uint8_t> big_endian = elf;
    // EI_DATA = 2 marks big-endian, which the tool refuses.
    big_endian[5] = 2;

    struct Row {
        std::vector<std::string> arguments;  // FILE stands for the file of `contents`
        std::vector<std::uint8_t> contents;
        int exit_code;
        std::string message;  // after "sor-objdump: error: "
    };
    const std::string file = (dir.path() / "case.gp").string();
    const Row rows[] = {
        {{"extract", "qor21", "FILE"}, too_long, 1,
         "FILE: compiled program is 71 bytes; its header announces 70 (16 + ELF 52 + JSON 2)"},
        {{"metadata", "qor21", "FILE"}, too_short, 1,
         "FILE: compiled program is 69 bytes; its header announces 70 (16 + ELF 52 + JSON 2)"},
        {{"extract", "qor21", "FILE"}, {'Q', 'O', 'R'}, 1, "FILE: not a compiled program: expected the \"QORGP1\" header"},
        {{"extract", "qor21", "FILE"}, container(other_machine, "{}"), 1,
         "FILE: the stored object has machine 0x3e; expected 0xf8"},
        {{"extract", "qor21", "FILE"}, container(big_endian, "{}"), 1,
         "FILE: the stored object is not little-endian ELF32"},
        {{"extract", "qor21", "FILE"}, container({1, 2, 3}, "{}"), 1, "FILE: the stored object is not an ELF file"},
        {{"extract", "qor21"}, {}, 2, "2 arguments; expected 3"},
        {{"extract", "qor21", "FILE", "more"}, {}, 2, "4 arguments; expected 3"},
        {{"dump", "qor21", "FILE"}, {}, 2, "unknown subcommand 'dump'"},
        {{"extract", "qor22", "FILE"}, {}, 2, "unknown target 'qor22'; expected qor21"},
    };
    for (const Row& row : rows) {
        // Rewritten before every row. Usage-error rows leave it empty, because their arguments are
        // refused before any file is read.
        dir.write_bytes("case.gp", row.contents);
        std::vector<std::string> arguments{objdump_path()};
        // The placeholder FILE becomes the real path, both in the arguments and, below, at the
        // start of the message.
        for (const std::string& argument : row.arguments) arguments.push_back(argument == "FILE" ? file : argument);
        const ToolResult result = run_tool(arguments);
        std::string message = row.message;
        if (message.starts_with("FILE")) message.replace(0, 4, file);
        EXPECT_EQ(result.exit_code, row.exit_code) << row.message;
        // Only the first line is checked, so the usage text that follows the exit-2 errors does
        // not break the match.
        EXPECT_TRUE(result.errors.starts_with("sor-objdump: error: " + message + "\n")) << result.errors;
        // No partial data may reach stdout on any refusal.
        EXPECT_TRUE(result.output.empty()) << row.message;
    }
    // A missing file reports the system's error text after the path and still exits with 1.
    const ToolResult missing = run_tool({objdump_path(), "extract", "qor21", (dir.path() / "none.gp").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.errors,
              "sor-objdump: error: " + (dir.path() / "none.gp").string() + ": No such file or directory\n");
}

// The file named is shown as sorc shows paths: quoted and escaped where it
// holds a control character or bytes that are not UTF-8, so one error stays
// one line and nothing reaches the terminal as a control sequence.
TEST(Objdump, FileNamesInErrorsHoldNoControlCharacters) {
    struct Row {
        std::string name;                // in the scratch directory, DIR standing for it
        std::vector<std::uint8_t> file;  // none: the file is missing
        std::string message;             // after "sor-objdump: error: "
    };
    const std::vector<std::uint8_t> not_a_program{'Q', 'O', 'R'};
    // The first three names hold an escape sequence, a newline or the lone byte 0xF8, which is not
    // valid UTF-8, and each comes back quoted and escaped. The last holds a space, single quotes
    // and a valid two-byte UTF-8 letter, and is printed unquoted as it is.
    const Row rows[] = {
        {"bad\x1b[2J\n.gp", not_a_program,
         "'DIR/bad\\x1b[2J\\n.gp': not a compiled program: expected the \"QORGP1\" header"},
        {"missing\x1b]0;title\x07\n.gp", {}, "'DIR/missing\\x1b]0;title\\x07\\n.gp': No such file or directory"},
        {"n\xf8.gp", not_a_program, "'DIR/n\\xf8.gp': not a compiled program: expected the \"QORGP1\" header"},
        // guard: spaces, quotes and UTF-8 stay as they are
        {"n\xc3\xb6 'q'.gp", not_a_program, "DIR/n\xc3\xb6 'q'.gp: not a compiled program: expected the \"QORGP1\" header"},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        // Rows without contents leave the file absent, so the error is the system's "No such file
        // or directory".
        if (!row.file.empty()) dir.write_bytes(row.name, row.file);
        const ToolResult result = run_tool({objdump_path(), "extract", "qor21", (dir.path() / row.name).string()});
        std::string message = row.message;
        // DIR is replaced with the scratch directory path, which is only known at run time.
        message.replace(message.find("DIR"), 3, dir.path().string());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.errors, "sor-objdump: error: " + message + "\n");
    }
}

// The subcommand and the target are shown as sorc shows an argument in its
// usage errors: in quotes, escaped, so one error stays one line and nothing
// reaches the terminal as a control sequence.
TEST(Objdump, UsageErrorsQuoteTheArgument) {
    struct Row {
        std::string subcommand, target;
        std::string message;  // after "sor-objdump: error: "
    };
    const Row rows[] = {
        {"dump\x1b[2J", "qor21", "unknown subcommand 'dump\\x1b[2J'"},
        {"dump\nsor-objdump: ok", "qor21", "unknown subcommand 'dump\\nsor-objdump: ok'"},
        {"extract", "qor\x1b]0;t\x07", "unknown target 'qor\\x1b]0;t\\x07'; expected qor21"},
        {"metadata", "qor22\n", "unknown target 'qor22\\n'; expected qor21"},
        // guards: a plain word stands as it did
        {"dump", "qor21", "unknown subcommand 'dump'"},
        {"extract", "qor22", "unknown target 'qor22'; expected qor21"},
    };
    ScratchDir dir;
    const std::string file = (dir.path() / "none.gp").string();
    for (const Row& row : rows) {
        // The file never exists. The exit code is 2 because the bad subcommand or target is
        // refused before the file is opened.
        const ToolResult result = run_tool({objdump_path(), row.subcommand, row.target, file});
        EXPECT_EQ(result.exit_code, 2);
        // The exact match also fixes the usage line that follows every usage error.
        EXPECT_EQ(result.errors, "sor-objdump: error: " + row.message +
                                     "\nusage: sor-objdump extract|metadata qor21 FILE.gp\n");
    }
}

}  // namespace
}  // namespace qor_sdk_test
