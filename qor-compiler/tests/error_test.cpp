/*
 * Checks how CompileError presents each kind: its kind, display message, debug form and stream
 * output. It covers graph, memory and wrapped exchange errors. It also checks that the exchange
 * kind keeps its inner error, while the text kinds carry only text.
 */
#include <qor/compiler/error.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qor_compiler::CompileError;
using qor_exchange::ExchangeError;

// One error with its expected kind, display message and debug form.
struct RenderCase {
  CompileError error;
  CompileError::Kind kind;
  std::string message;
  const char* debug;
};

TEST(CompileError, RendersEveryCaseAsDisplayTextAndDebugForm) {
  // Display messages prefix the raw text by kind. Debug forms quote the text and escape quotes,
  // backslashes and newlines.
  const RenderCase cases[] = {
      {CompileError::graph("invalid exchange transfer"), CompileError::Kind::Graph,
       "invalid graph: invalid exchange transfer", "Graph(\"invalid exchange transfer\")"},
      {CompileError::memory("invalid allocation constraint"), CompileError::Kind::Memory,
       "SRAM allocation failed: invalid allocation constraint", "Memory(\"invalid allocation constraint\")"},
      {CompileError::memory("say \"hi\"\\\n"), CompileError::Kind::Memory, "SRAM allocation failed: say \"hi\"\\\n",
       "Memory(\"say \\\"hi\\\"\\\\\\n\")"},
      // Control characters take the same escapes as in every other debug form.
      {CompileError::graph(std::string("a\0b\x01\x7f\r\t", 7)), CompileError::Kind::Graph,
       "invalid graph: " + std::string("a\0b\x01\x7f\r\t", 7), "Graph(\"a\\0b\\u{1}\\u{7f}\\r\\t\")"},
      {ExchangeError::count(0), CompileError::Kind::Exchange,
       "exchange lowering failed: exchange count 0 is outside 1..=4148", "Exchange(Count(0))"},
      {ExchangeError::schedule("sender delay"), CompileError::Kind::Exchange,
       "exchange lowering failed: exchange schedule is not encodable: sender delay",
       "Exchange(Schedule(\"sender delay\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Streaming an error writes the same text as message().
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.message);
  }
}

TEST(CompileError, ExchangeCaseKeepsItsSourceAndTextCasesHaveNone) {
  // An ExchangeError converts into a CompileError of the exchange kind with no text of its own.
  const CompileError wrapped = ExchangeError::address(0x50002);
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(*wrapped.source(), ExchangeError::address(0x50002));
  EXPECT_EQ(wrapped.text(), "");
  EXPECT_EQ(CompileError::graph("x").source(), nullptr);
  EXPECT_EQ(CompileError::memory("y").text(), "y");
  // Errors of different kinds are unequal even with the same text.
  EXPECT_NE(CompileError::graph("x"), CompileError::memory("x"));
}

}  // namespace
