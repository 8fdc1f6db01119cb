/*
 * Checks, on one variable, that environment_text yields nullopt for the single byte 0xFF but empty
 * text for an empty value, while environment_has reports the variable until it is unset.
 */
#include <qor/runtime/environment.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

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
