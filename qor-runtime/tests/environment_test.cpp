#include <qor/runtime/environment.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Environment, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(qor_runtime::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Environment, InvalidTextCountsAsAbsentButStillPresentAsASwitch) {
  ::setenv("QOR_ENVIRONMENT_TEST", "\xFF", 1);
  EXPECT_EQ(qor_runtime::environment_text("QOR_ENVIRONMENT_TEST"), std::nullopt);
  EXPECT_TRUE(qor_runtime::environment_has("QOR_ENVIRONMENT_TEST"));
  ::setenv("QOR_ENVIRONMENT_TEST", "", 1);
  EXPECT_EQ(qor_runtime::environment_text("QOR_ENVIRONMENT_TEST"), "");
  ::unsetenv("QOR_ENVIRONMENT_TEST");
  EXPECT_FALSE(qor_runtime::environment_has("QOR_ENVIRONMENT_TEST"));
}

}  // namespace
