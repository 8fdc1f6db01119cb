#include <qor/text.hpp>

#include <gtest/gtest.h>

namespace {

TEST(Quoted, UsualEscapes) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"sender delay", R"("sender delay")"},
      {"", R"("")"},
      {"a \"b\"\\c\n", R"("a \"b\"\\c\n")"},
      {"tab\tcr\r", R"("tab\tcr\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // Guards: characters past the controls stand as they are.
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xf4\x8f\xbf\xbf", "\"\xc2\xa0\xf4\x8f\xbf\xbf\""},  // U+00A0, U+10FFFF
      // C1 controls are code points like C0: U+0080, NEL, CSI, U+009F.
      {"\xc2\x80\xc2\x85\xc2\x9b" "31m\xc2\x9f", R"("\u{80}\u{85}\u{9b}31m\u{9f}")"},
      // Each byte outside a well-formed character is escaped alone.
      {"\x9b" "31m", R"("\x9b31m")"},
      {"a\x85" "b\xc2", R"("a\x85b\xc2")"},
      {"\xe6\x97" "x\xf0\x9f\x98", R"("\xe6\x97x\xf0\x9f\x98")"},  // cut short
      {"\xc0\xaf\xe0\x80\xaf", R"("\xc0\xaf\xe0\x80\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"\xf4\x90\x80\x80\xff", R"("\xf4\x90\x80\x80\xff")"},        // past U+10FFFF
      {"\xc3\xa9\x9b\xc2\x9b\n", "\"\xc3\xa9\\x9b\\u{9b}\\n\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qor_text::quoted(c.text), c.quoted) << c.text;
}

TEST(Shown, QuotesOnlyWhatCouldLeaveItsLineOrIsNotUtf8) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/tmp/a b/\"c\"", "/tmp/a b/\"c\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"/tmp/a\nb", R"("/tmp/a\nb")"},
      {"\xc2\x9b" "31m", R"("\u{9b}31m")"},
      {"\x9b" "31m", R"("\x9b31m")"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor_text::shown(c.text), c.shown) << c.text;
}

TEST(Utf8, WellFormedOnly) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past the last code point
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qor_text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
