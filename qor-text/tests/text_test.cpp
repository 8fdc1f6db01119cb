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
  };
  for (const auto& c : cases) EXPECT_EQ(qor_text::quoted(c.text), c.quoted) << c.text;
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
