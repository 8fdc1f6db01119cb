// Malformed sources: each names file, line and column and what was expected,
// exits with 1 and leaves no output file.
#include <gtest/gtest.h>

#include "tool_runner.hpp"

namespace qor_sdk_test {
namespace {

// One malformed input and the diagnostic it must produce; the test prefixes the source path and a
// colon and appends one newline.
struct Row {
    std::string source;
    std::string message;  // after "<path>:"
};

// Builds the 0x80001-operand `.word` line: "x: .word x" puts the first x at column 10 and each
// ",x" adds two columns, so the last x, the one that pushes the count past the 0x80000 relocation
// limit, sits at column 10 + 2 × 0x80000 = 1048586, as that row expects. A count of zero or less
// returns an empty string.
std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

// `count` sections .s0, .s1, ... each holding `body`.
std::string sections(int count, const std::string& flags, const std::string& body) {
    std::string source;
    for (int i = 0; i < count; ++i) source += ".section .s" + std::to_string(i) + ", \"" + flags + "\"\n" + body;
    return source;
}

// Positions are 1-based and point at the offending token, so an instruction after eight spaces is
// column 9. Rows whose message starts with a space carry no line:column, because those limits are
// checked on the whole object. Tokens longer than 32 bytes are cut to their first 32 bytes, "..."
// and the full byte count. Control bytes, quotes and backslashes inside a quoted token come back
// escaped, so each diagnostic stays on one line.
const Row rows[] = {
    {"        nop\n", "1:9: error: instruction outside any section; expected a .section, .text, .data or .bss "
                      "directive first"},
    {".text\n        frob r1\n", "2:9: error: unknown instruction 'frob'"},
    {".text\n        setzi r16, 0\n",
     "2:15: error: expected a register r0 to r15 (in `setzi rD, EXPR`), found 'r16, 0'"},
    {".text\n        setzi r1, 0x100000\n", "2:19: error: setzi: imm 0x100000 is not in [0, 0xfffff]"},
    {".text\n        setzi r1, -1\n", "2:19: error: setzi: imm -0x1 is not in [0, 0xfffff]"},
    {".text\n        addi r1, r2, 40000\n", "2:22: error: addi: imm 40000 is not in [-32768, 32767]"},
    {".text\n        brz r1, 0x4C012\n", "2:17: error: brz: target 0x4c012 is not a multiple of 4"},
    {".text\n        j 0x200000\n", "2:11: error: j: target 0x200000 is not in [0, 0x1ffffc]"},
    {".text\n        ld32 r1, [r2 + 16384]\n", "2:24: error: ld32: offset 0x4000 is not in [0, 0x3ffc]"},
    {".text\n        ld32 r1, [r2 + 6]\n", "2:24: error: ld32: offset 0x6 is not a multiple of 4"},
    {".text\n        ld32 r1, [r2 + r3 + r4]\n",
     "2:29: error: expected an index register or an offset (in `ld32 rD, [rB + rI + OFFSET]`), found 'r4]'"},
    {".text\n        st32 [r2, r1\n",
     "2:17: error: expected ']' (in `st32 [rB + rI + OFFSET], rS`), found ', r1'"},
    {".text\n        stop 4\n", "2:14: error: stop 4: expected state 2 or 3"},
    {".text\n        sync 256\n", "2:14: error: sync: selector 0x100 is not in [0, 0xff]"},
    {".text\n        delay 0x80000\n", "2:15: error: delay: n 0x80000 is not in [0, 0x7ffff]"},
    {".text\n        put 0xA0\n", "2:17: error: expected ',' (in `put SPECIAL, rS`), found end of line"},
    {".text\n        add r1, r2\n", "2:19: error: expected ',' (in `add rD, rA, rB`), found end of line"},
    {".text\n        sync 1 2\n", "2:16: error: expected end of line, found '2'"},
    {".text\n        setzi r1, r2\n", "2:19: error: expected a number or a symbol name, found register r2"},
    {".text\n        setzi r1, 0x1G\n", "2:22: error: expected a hexadecimal digit, found 'G'"},
    {".text\n        setzi r1, a + b\n", "2:23: error: expected a number after the sign, found 'b'"},
    {".data\n        .word 99999999999999999999\n",
     "2:15: error: number 99999999999999999999 does not fit a signed 64-bit value"},
    {".text\n        setzi r1, x + 9223372036854775807\nx:      nop\n",
     "2:19: error: addend 9223372036854775807 does not fit the 32-bit relocation addend"},
    {".text\n        j x - -9223372036854775808\nx:      nop\n",
     "2:11: error: addend 9223372036854775808 does not fit the 32-bit relocation addend"},
    {".data\n        .byte 256\n", "2:15: error: .byte value 256 is not in [-128, 0xff]"},
    {".data\n        .half -32769\n", "2:15: error: .half value -32769 is not in [-32768, 0xffff]"},
    {".data\n        .word 0x100000000\n", "2:15: error: .word value 4294967296 is not in [-2147483648, 0xffffffff]"},
    {".text\n        .align 3\n", "2:16: error: .align 3 is not a power of two from 1 to 0x10000"},
    {".text\n        .space -1\n", "2:16: error: .space size -1 is negative"},
    {".text\n        .byte 1\n        nop\n", "3:9: error: instruction at offset 0x1 of .text; expected a 4-aligned "
                                              "offset"},
    {".bss\n        .word 1\n", "2:9: error: .word in nobits section .bss; only .space and .align may appear there"},
    {".bss\n        nop\n", "2:9: error: instruction in nobits section .bss; only .space and .align may appear there"},
    {".text\nx:      nop\nx:      nop\n", "3:1: error: label 'x' already defined at line 2"},
    {".text\nr3:     nop\n", "2:1: error: expected a label name, found register r3"},
    {".text\n        .local ghost\n", "2:16: error: .local symbol 'ghost' is never defined; expected a label of "
                                     "that name"},
    {".text\n        .global a\n        .weak a\n", "3:15: error: symbol 'a' already declared with another binding "
                                                   "at line 2"},
    {".text\n        .global\n", "2:16: error: expected a symbol name after .global, found end of line"},
    {".section .x, \"aq\"\n", "1:14: error: unknown section flag 'q'; expected letters from \"awxT\""},
    {".section .x, ax\n", "1:14: error: expected section flags in double quotes, found 'ax'"},
    {".section .x, \"a\", @data\n", "1:19: error: expected @progbits or @nobits, found '@data'"},
    {".data\n        .section .data, \"ax\"\n", "2:18: error: section .data was opened with flags \"aw\"; expected "
                                               "the same flags and type again"},
    {".text\n        .frob\n", "2:9: error: unknown directive '.frob'"},
    {".text\n        .reloc nowhere, 3, a\n", "2:28: error: .reloc at 'nowhere': expected a label of section .text"},
    {".text\nhere:   .reloc here, 300, a\n", "2:22: error: relocation type 300 is not in [0, 255]"},
    {".text\nhere:   .reloc here, 3, 5\n", "2:25: error: expected a symbol name: a relocation needs a symbol"},
    {"        .space 4\n", "1:9: error: .space outside any section; expected a .section, .text, .data or .bss "
                          "directive first"},
    {".data\n        .space 0x1000001\n", "2:16: error: section .data would grow to 0x1000001 bytes; the limit is "
                                        "0x1000000"},
    {"#ifdef A\n.text\n", "1:1: error: conditional is not closed; expected #endif"},
    {"#endif\n", "1:1: error: #endif without #ifdef or #ifndef"},
    {"  #else\n", "1:3: error: #else without #ifdef or #ifndef"},
    {"#ifdef A\n#else\n#else\n#endif\n", "3:1: error: second #else for one #ifdef"},
    {"#if A\n", "1:1: error: expected #ifdef, #ifndef, #else or #endif, found '#if'"},
    {"#ifdef\n", "1:7: error: expected a name after #ifdef, found end of line"},
    {"#ifdef A B\n#endif\n", "1:10: error: expected end of line, found 'B'"},
    {".text\n        .word 1 +\n", "2:17: error: expected end of line, found '+'"},
    // the object as a whole: contents while they are assembled, the file
    // with its alignment padding before it is laid out
    {sections(40, "aw", ".space 0xFFFFFF\n"), "6:8: error: the object's sections would grow to 0x2fffffd bytes; "
                                              "the limit is 0x2000000"},
    {sections(600, "a", ".align 0x10000\n.byte 1\n"), " error: the object would grow to 0x2000001 bytes at "
                                                       "section .s511; the limit is 0x2000000"},
    {".data\nx: .word x" + repeated(",x", 0x80000) + "\n",
     "2:1048586: error: the object would hold 0x80001 relocations; the limit is 0x80000"},
    // each of the 64 relocations names the section twice in the metadata
    {".section " + std::string(600000, 's') + ", \"aw\"\nx: .word x" + repeated(",x", 63) + "\n",
     " error: the metadata would be larger than 0x2000000 bytes, its limit"},
    // tokens are quoted with escapes and cut to a recognisable head
    {".text\n        " + std::string(100000, 'x') + "\n",
     "2:9: error: unknown instruction '" + std::string(32, 'x') + "...' (100000 bytes)"},
    {".text\n        nop \x1b[31m\t'q'\\ \x01\n",
     "2:13: error: expected end of line, found '\\x1b[31m\\t\\'q\\'\\\\ \\x01'"},
    {".data\n        .word " + std::string(1000, '9') + "\n",
     "2:15: error: number " + std::string(32, '9') + "... (1000 bytes) does not fit a signed 64-bit value"},
    {".section " + std::string(100000, 's') + ", \"aw\", @nobits\n        .word 1\n",
     "2:9: error: .word in nobits section " + std::string(32, 's') + "... (100000 bytes); only .space and .align "
     "may appear there"},
    {".text\n        .section .x, \"a\x07\"\n",
     "2:22: error: unknown section flag '\\x07'; expected letters from \"awxT\""},
};

// Every row gets its own ScratchDir, so the directory count below sees only that row's files.
TEST(MalformedSource, ReportsWhereAndWhatWasExpected) {
    for (const Row& row : rows) {
        ScratchDir dir;
        const auto source = dir.write("bad.S", row.source);
        const auto output = dir.path() / "bad.gp";
        // The tool runs on exactly one source and one output path, so each row yields a single
        // diagnostic.
        const ToolResult result = run_tool({sorc_path(), "--target", "qor21", source.string(), "-o", output.string()});
        // Exit code 1 is kept for errors in the input. Usage errors in the objdump tests exit with
        // 2.
        EXPECT_EQ(result.exit_code, 1) << row.source;
        // The comparison is exact, so a second error line or a missing trailing newline fails the
        // row.
        EXPECT_EQ(result.errors, source.string() + ":" + row.message + "\n") << row.source;
        // A failed run must not leave a partial output file behind.
        EXPECT_FALSE(std::filesystem::exists(output)) << row.source;
        // A default-constructed directory_iterator is the end, so this counts entries. Only bad.S
        // may remain, which catches a leftover temporary from an abandoned write.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
            << "a temporary file was left behind";
    }
}

// The file name before the line number is quoted once it holds a control
// character: the error stays on one line.
TEST(MalformedSource, FileNamesWithControlCharactersAreQuoted) {
    ScratchDir dir;
    // The name holds an escape sequence and a newline. Printed raw, they would clear the terminal
    // and split the error across two lines.
    const auto source = dir.write("bad\x1b[2J\n.S", ".text\n        frob r1\n");
    const ToolResult result =
        run_tool({sorc_path(), "--target", "qor21", source.string(), "-o", (dir.path() / "bad.gp").string()});
    EXPECT_EQ(result.exit_code, 1);
    // The whole path is quoted and the escapes are written as text; the position and message
    // follow the closing quote as usual.
    EXPECT_EQ(result.errors, "'" + dir.path().string() + "/bad\\x1b[2J\\n.S':2:9: error: unknown instruction 'frob'\n");
}

}  // namespace
}  // namespace qor_sdk_test
