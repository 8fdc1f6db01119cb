#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// `text` as a single word for /bin/sh, whatever characters it holds.
std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Runs the probe with exactly the given environment (shell words) and returns its output.
std::string run_probe(const std::string& environment) {
  const std::string command = "env -i " + environment + " " + shell_word(QOR_TRACING_PROBE);
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return output;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  return output;
}

const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(Tracing, EnvironmentSelectsFilterFormatAndColour) {
  struct Case {
    std::string environment;
    std::string expected;  // a regular expression for the whole output
  };
  const std::string info_plain = stamp + R"(  INFO packaged tiles=1472 target="qor21"\n)";
  const std::vector<Case> cases = {
      {"NO_COLOR=1", info_plain},
      {"NO_COLOR=1 SPDLOG_LEVEL=loud", info_plain},
      {"NO_COLOR=1 SPDLOG_LEVEL=", ""},
      {"NO_COLOR=1 QOR_LOG_FORMAT=JSON", info_plain},
      // A DEBUG event's fields are computed only when the event is printed.
      {"NO_COLOR=1 SPDLOG_LEVEL=qor_runtime=debug",
       "summary computed\n" + stamp + R"( DEBUG runner summary states=3=1472\n)" + info_plain},
      {"NO_COLOR=1 SPDLOG_LEVEL=qor_exchange=trace", stamp + R"( TRACE row built tile=2\n)"},
      {"QOR_LOG_FORMAT=json", R"(\{"timestamp":")" + stamp +
                                  R"(","level":"INFO","fields":\{"message":"packaged","tiles":1472,"target":"qor21"\}\}\n)"},
      {"NO_COLOR=", "\x1b\\[2m" + stamp + "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m packaged .*\n"},
  };
  for (const auto& c : cases) {
    const std::string output = run_probe(c.environment);
    EXPECT_TRUE(std::regex_match(output, std::regex(c.expected))) << c.environment << "\n" << output;
  }
}

}  // namespace
