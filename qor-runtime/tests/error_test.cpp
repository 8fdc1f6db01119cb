/*
 * Tests RuntimeError's two text forms over its own kinds and over errors passed up from the
 * exchange, compiler, ELF, package and driver layers. The display form is also what operator<<
 * writes. The debug form quotes and escapes messages and names other kinds, e.g. IntegerConversion
 * or Invalid("..."). Further cases check that a passed-through error can still be reached by its
 * type, and where to_u32 and to_u16 start refusing values.
 */
#include <qor/runtime/error.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace qor_runtime {
namespace {

// One row of the table: the error, and the display and debug text it must give.
struct ErrorCase {
  const char* name;
  RuntimeError error;
  std::string display;
  std::string debug;
};

TEST(RuntimeErrorTest, DisplayAndDebugFormsOfEachKind) {
  // Each lower-library error converts straight into a RuntimeError here; a nested error nests its
  // debug form too, so a compile error holding Count(0) reads Exchange(Count(0)).
  const ErrorCase cases[] = {
      {"message", RuntimeError::message("static runtime has no qor_x symbol"), "static runtime has no qor_x symbol",
       "\"static runtime has no qor_x symbol\""},
      {"message with quote", RuntimeError::message("a \"b\"\n"), "a \"b\"\n", "\"a \\\"b\\\"\\n\""},
      {"integer conversion", RuntimeError::integer_conversion(), "out of range integral type conversion attempted",
       "IntegerConversion"},
      {"exchange", qor_exchange::ExchangeError::count(0), qor_exchange::ExchangeError::count(0).message(),
       "Count(0)"},
      {"compile", qor_compiler::CompileError(qor_exchange::ExchangeError::count(0)),
       qor_compiler::CompileError(qor_exchange::ExchangeError::count(0)).message(), "Exchange(Count(0))"},
      {"elf", qor_elf::ElfError::link("duplicate symbol loop"), "link error: duplicate symbol loop",
       "Link(\"duplicate symbol loop\")"},
      {"package", qor_package::PackageError::invalid("application has no tiles"),
       "invalid package: application has no tiles", "Invalid(\"application has no tiles\")"},
      {"driver", qor_driver::DriverError::invalid("NUL in path"),
       qor_driver::DriverError::invalid("NUL in path").message(), "Invalid(\"NUL in path\")"},
  };
  // SCOPED_TRACE tags any failed expectation with the case name, so a failing row can be told
  // apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
  }
}

// A converted package error keeps its own type and detail text, and is_message stays false for it;
// only RuntimeError::message gives true.
TEST(RuntimeErrorTest, PassedThroughErrorStaysReachable) {
  RuntimeError error = qor_package::PackageError::invalid("overlapping segments on tile 3");
  ASSERT_NE(error.as<qor_package::PackageError>(), nullptr);
  EXPECT_EQ(error.as<qor_package::PackageError>()->detail(), "overlapping segments on tile 3");
  EXPECT_FALSE(error.is_message());
  EXPECT_TRUE(RuntimeError::message("x").is_message());
}

// Each bound is tested at its largest fitting value and one past it: 0xFFFFFFFF fits u32 but
// 0x100000000 fails, and 65535 fits u16 but 65536 fails.
TEST(RuntimeErrorTest, NarrowingRefusesValuesThatDoNotFit) {
  EXPECT_EQ(to_u32(0xFFFFFFFFull).value(), 0xFFFFFFFFu);
  EXPECT_EQ(to_u32(0x100000000ull).error().debug(), "IntegerConversion");
  EXPECT_EQ(to_u16(65535).value(), 65535);
  EXPECT_EQ(to_u16(65536).error().display(), "out of range integral type conversion attempted");
}

}  // namespace
}  // namespace qor_runtime
