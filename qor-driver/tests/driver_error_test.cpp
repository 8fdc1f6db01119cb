/*
 * Checks both renderings of DriverError: message() for people and debug() as a structured form,
 * and that io_error records the current errno.
 */
#include <qor/driver/driver_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using qor_driver::DriverError;

TEST(DriverError, DisplayTextsAndDebugForms) {
  struct Case {
    DriverError error;
    std::string message;
    std::string debug;
  };
  // The last case shows debug() escaping the quotes, the newline and the backslash inside its
  // quoted text, while message() keeps them raw.
  const std::vector<Case> cases = {
      {DriverError::io("open QOR device", ENOENT), "open QOR device: No such file or directory (os error 2)",
       "Io { operation: \"open QOR device\", source: Os { code: 2, message: \"No such file or directory\" } }"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path", "Invalid(\"NUL in path\")"},
      {DriverError::timeout("hardware autoloader"), "device timeout: hardware autoloader",
       "Timeout(\"hardware autoloader\")"},
      {DriverError::invalid("say \"hi\"\n\\"), "invalid device data: say \"hi\"\n\\",
       "Invalid(\"say \\\"hi\\\"\\n\\\\\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DriverError, IoErrorTakesTheLastSystemError) {
  // errno is set just before the call because io_error reads the current system error; the Io
  // variant keeps that code as its source value.
  errno = EACCES;
  DriverError error = qor_driver::io_error("allocate pinned host buffer");
  ASSERT_NE(error.as<DriverError::Io>(), nullptr);
  EXPECT_EQ(error.as<DriverError::Io>()->source.value(), EACCES);
}

}  // namespace
