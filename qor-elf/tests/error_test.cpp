/*
 * Checks ElfError's six kinds. Each constructor or factory must give its kind, a display form and
 * a debug form that escapes quotes, tabs and newlines. The wrapped error_code, reader error and Io
 * context must stay reachable through their accessors, and each accessor returns null where the
 * error holds none.
 */
#include <qor/elf/error.hpp>

#include <gtest/gtest.h>

namespace {

using qor_elf::ElfError;

TEST(ElfError, DisplayAndDebugFormsOfEveryCase) {
  // ENOENT must show in the debug form as code 2 with the system's message.
  const std::error_code not_found(ENOENT, std::system_category());
  const struct {
    ElfError error;
    ElfError::Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {ElfError(not_found), ElfError::Kind::Io, "I/O error: No such file or directory",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {ElfError(std::error_code(EACCES, std::system_category()), {"starting sorc", "/sdk \"1\"\n/bin/sorc"}),
       ElfError::Kind::Io, "I/O error: starting sorc \"/sdk \\\"1\\\"\\n/bin/sorc\": Permission denied",
       "Io(starting sorc \"/sdk \\\"1\\\"\\n/bin/sorc\": Os { code: 13, message: \"Permission denied\" })"},
      {ElfError(qor_elf_reader::ReaderError{"not an ELF file"}), ElfError::Kind::Object,
       "object error: not an ELF file", "Object(\"not an ELF file\")"},
      {ElfError::json("expected value"), ElfError::Kind::Json, "JSON error: expected value",
       "Json(\"expected value\")"},
      {ElfError::tool("sorc exited with exit status: 1"), ElfError::Kind::Tool,
       "tool failed: sorc exited with exit status: 1", "Tool(\"sorc exited with exit status: 1\")"},
      {ElfError::link("undefined symbol \"q\"\tx"), ElfError::Kind::Link, "link error: undefined symbol \"q\"\tx",
       "Link(\"undefined symbol \\\"q\\\"\\tx\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ElfError, WrappedErrorsStayReachableAsTheSource) {
  const std::error_code denied(EACCES, std::system_category());
  const ElfError io(denied);
  ASSERT_NE(io.io_source(), nullptr);
  EXPECT_EQ(*io.io_source(), denied);
  EXPECT_EQ(io.object_source(), nullptr);

  const ElfError object(qor_elf_reader::ReaderError{"bad"});
  ASSERT_NE(object.object_source(), nullptr);
  EXPECT_EQ(object.object_source()->message, "bad");

  // Without a context, io_context is null even though io_source is set; with one, action and path
  // are both kept as given.
  EXPECT_EQ(io.io_context(), nullptr);
  const ElfError starting(denied, {"starting sorc", "/sdk/bin/sorc"});
  ASSERT_NE(starting.io_source(), nullptr);
  EXPECT_EQ(*starting.io_source(), denied);
  ASSERT_NE(starting.io_context(), nullptr);
  EXPECT_EQ(starting.io_context()->action, "starting sorc");
  EXPECT_EQ(starting.io_context()->path, "/sdk/bin/sorc");

  // A tool error wraps nothing, so both sources are null.
  const ElfError tool = ElfError::tool("x");
  EXPECT_EQ(tool.io_source(), nullptr);
  EXPECT_EQ(tool.object_source(), nullptr);
}

}  // namespace
