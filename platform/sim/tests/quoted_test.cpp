// The simulator's copy of the host software's rule for showing a path: the
// rows are those the host's own rule answers, byte for byte.
#include "quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quoted, ShowsEachCharacterAsTheHostSoftwareDoes) {
    const struct {
        const char* label;
        // Built with an explicit length, as in the NUL row, a std::string keeps embedded NUL bytes
        // that a plain literal would cut off.
        std::string text;
        const char* quoted;
    } cases[] = {
        {"plain", "/tmp/trace", R"("/tmp/trace")"},
        {"empty", "", R"("")"},
        {"newline", "/tmp/a\nFORGED", R"("/tmp/a\nFORGED")"},
        {"tab, return, nul", std::string("t\tr\rn\0", 6), R"("t\tr\rn\0")"},
        {"ESC", "/tmp/\x1b[31mred", R"("/tmp/\u{1b}[31mred")"},
        {"other C0", "\x01\x07\x1f", R"("\u{1}\u{7}\u{1f}")"},
        {"DEL", "a\x7f" "b", R"("a\u{7f}b")"},
        {"C1 characters", "\xc2\x80\xc2\x85\xc2\x9b" "31m\xc2\x9f", R"("\u{80}\u{85}\u{9b}31m\u{9f}")"},
        {"lone 0x9B", "\x9b" "31m", R"("\x9b31m")"},
        {"U+009B and a lone 0x9B read apart", "\xc3\xa9\x9b\xc2\x9b\n", "\"\xc3\xa9\\x9b\\u{9b}\\n\""},
        {"truncated sequences", "\xe6\x97" "x\xf0\x9f\x98", R"("\xe6\x97x\xf0\x9f\x98")"},
        {"truncated at the end", "a\xc2", R"("a\xc2")"},
        {"stray continuation byte", "a\x85" "b", R"("a\x85b")"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", R"("\xc0\xaf\xe0\x80\xaf")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"past U+10FFFF, and 0xFF", "\xf4\x90\x80\x80\xff", R"("\xf4\x90\x80\x80\xff")"},
        {"backslash and double quote", R"(a "b" \c)", R"("a \"b\" \\c")"},
        // Guards: characters past the controls stand as they are.
        {"UTF-8 text", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {"U+00A0 and U+10FFFF", "\xc2\xa0\xf4\x8f\xbf\xbf", "\"\xc2\xa0\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases) EXPECT_EQ(qor_sim::quoted(c.text), c.quoted) << c.label;
}

}  // namespace
