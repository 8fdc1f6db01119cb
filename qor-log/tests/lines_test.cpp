/*
 * Pins down the exact lines format_line builds and how Filter::parse reads directive lists. Each
 * line test builds an Event for target qor_runtime and message "host run finished" through
 * line_of, at one fixed time, so whole lines compare as strings. The filter tests run a table of
 * directives, level and target against the expected answer.
 */
#include <qor/log_lines.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using qor_log::Field;
using qor_log::Filter;
using qor_log::Level;
using qor_log::LineFormat;
using qor_log::LineOptions;

// 2026-12-11T03:06:59.123456Z
const auto fixed_time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'796'958'419'123'456));

// The fields are copied into a vector that the Event's field span borrows for the format_line
// call.
std::string line_of(const LineOptions& options, Level level, std::initializer_list<Field> fields) {
  const std::vector<Field> stored(fields);
  const qor_log::Event event{level, "qor_runtime", "host run finished", stored};
  return qor_log::format_line(event, options, fixed_time);
}

TEST(LogLines, PlainTextLine) {
  LineOptions options{.filter = Filter::info(), .format = LineFormat::text, .colour = false};
  // With colour off the level is padded to five characters, hence two spaces before INFO; the
  // string value is quoted with its inner quote escaped, while the Display value appears unquoted
  // despite its equals sign and spaces.
  EXPECT_EQ(line_of(options, Level::info, {{"bytes", 64u}, {"name", "in\"put"}, {"ok", true},
                                           {"summary", qor_log::Display{"3=1472 [0, 1]"}}}),
            "2026-12-11T03:06:59.123456Z  INFO host run finished bytes=64 name=\"in\\\"put\" ok=true "
            "summary=3=1472 [0, 1]");
  // An event without fields ends right after the message with no trailing space; DEBUG fills all
  // five columns.
  EXPECT_EQ(line_of(options, Level::debug, {}), "2026-12-11T03:06:59.123456Z DEBUG host run finished");
}

// Display values read as they are, unless a control character (C0, DEL, C1)
// or a byte that is not UTF-8 would break the line or reach the terminal: then
// they are quoted as text values are.
TEST(LogLines, DisplayValuesAreQuotedOnlyWhenTheyHoldAControlCharacterOrInvalidUtf8) {
  const struct {
    std::string display;
    const char* shown;
  } cases[] = {
      {"/tmp/qor-stack-host-e2e-7/host-e2e.o", "/tmp/qor-stack-host-e2e-7/host-e2e.o"},
      {"/tmp/a b/\"q\"/caf\xc3\xa9.o", "/tmp/a b/\"q\"/caf\xc3\xa9.o"},
      {R"(3=1472 ["0:0x1", "1:0x1"])", R"(3=1472 ["0:0x1", "1:0x1"])"},
      {"/tmp/\x1b[31mred\n/x.o", R"("/tmp/\u{1b}[31mred\n/x.o")"},
      {"/tmp/tab\there", R"("/tmp/tab\there")"},
      {"/tmp/del\x7f", R"("/tmp/del\u{7f}")"},
      {"/tmp/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80\xc2\xa0.o", "/tmp/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80\xc2\xa0.o"},
      {"/tmp/csi\xc2\x9b" "31mred\xc2\x85next/x.o", R"("/tmp/csi\u{9b}31mred\u{85}next/x.o")"},
      {"/tmp/lone\x9b" "31mred/x.o", R"("/tmp/lone\x9b31mred/x.o")"},
      {"/tmp/cut\xe6\x97/overlong\xc0\xaf/surrogate\xed\xa0\x80", R"("/tmp/cut\xe6\x97/overlong\xc0\xaf/surrogate\xed\xa0\x80")"},
  };
  const LineOptions options{.filter = Filter::info(), .format = LineFormat::text, .colour = false};
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(options, Level::info, {{"object", qor_log::Display{c.display}}}),
              std::string("2026-12-11T03:06:59.123456Z  INFO host run finished object=") + c.shown)
        << c.display;
  }
}

TEST(LogLines, ColouredTextLine) {
  LineOptions options{.filter = Filter::info(), .format = LineFormat::text, .colour = true};
  // Escape codes wrap the time, the padded level, each field name and its equals sign, each closed
  // by a reset; the value itself carries none.
  EXPECT_EQ(line_of(options, Level::warn, {{"tile", 3}}),
            "\x1b[2m2026-12-11T03:06:59.123456Z\x1b[0m \x1b[33m WARN\x1b[0m host run finished "
            "\x1b[3mtile\x1b[0m\x1b[2m=\x1b[0m3");
}

TEST(LogLines, JsonLineKeepsKeyOrderAndValueKinds) {
  // Colour is on, yet the JSON line holds no escape codes; 64u and -2 stay numbers and the Display
  // value becomes a plain JSON string.
  LineOptions options{.filter = Filter::info(), .format = LineFormat::json, .colour = true};
  EXPECT_EQ(line_of(options, Level::info, {{"bytes", 64u}, {"delta", -2}, {"ok", false}, {"name", "input"},
                                           {"summary", qor_log::Display{"3=1472"}}}),
            "{\"timestamp\":\"2026-12-11T03:06:59.123456Z\",\"level\":\"INFO\",\"fields\":"
            "{\"message\":\"host run finished\",\"bytes\":64,\"delta\":-2,\"ok\":false,\"name\":\"input\","
            "\"summary\":\"3=1472\"}}");
}

// JSON escapes C0 controls itself and may carry C1 as it is; a byte that is
// not UTF-8 becomes U+FFFD so that the line stays valid JSON.
TEST(LogLines, JsonLineReplacesBytesThatAreNotUtf8) {
  LineOptions options{.filter = Filter::info(), .format = LineFormat::json, .colour = false};
  // A plain string field is replaced byte by byte as well, as the name field's two replacement
  // characters show.
  EXPECT_EQ(line_of(options, Level::info, {{"object", qor_log::Display{"/tmp/\x9b\xc2\x9b\x1b"}}, {"name", "\xc0\xaf"}}),
            "{\"timestamp\":\"2026-12-11T03:06:59.123456Z\",\"level\":\"INFO\",\"fields\":"
            "{\"message\":\"host run finished\",\"object\":\"/tmp/\xef\xbf\xbd\xc2\x9b\\u001b\","
            "\"name\":\"\xef\xbf\xbd\xef\xbf\xbd\"}}");
}

TEST(LogLines, FilterDirectives) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  };
  // An empty list enables nothing even at error, a target directive overrides the bare level in
  // either direction, and blanks around an item are trimmed before its level name is looked up.
  const std::vector<Case> cases = {
      {"info", Level::info, "qor_exchange", true},
      {"info", Level::debug, "qor_runtime", false},
      {"", Level::error, "qor_runtime", false},
      {"qor_runtime=debug", Level::debug, "qor_runtime", true},
      {"qor_runtime=debug", Level::info, "qor_exchange", false},
      {"info,qor_runtime=debug", Level::info, "qor_exchange", true},
      {"info,qor_runtime=debug", Level::debug, "qor_runtime", true},
      {"debug,qor_exchange=off", Level::error, "qor_exchange", false},
      {"trace", Level::trace, "qor_package", true},
      {"warn", Level::info, "qor_runtime", false},
      {" error ", Level::error, "qor_runtime", true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.directives);
    // ASSERT stops at a refused list, since enables would otherwise be called on an empty
    // optional.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enables(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(LogLines, MalformedDirectivesAreRefused) {
  // Each list fails a different check: an unknown bare level, an unknown level after a target, an
  // empty target, and an unknown item after a valid one.
  for (const std::string directives : {"loud", "qor_runtime=loud", "=debug", "info,verbose"}) {
    EXPECT_FALSE(Filter::parse(directives)) << directives;
  }
}

}  // namespace
