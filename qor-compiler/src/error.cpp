// Display texts and debug forms of the compiler's error.
#include <qor/compiler/error.hpp>

#include <qor/text.hpp>

#include <ostream>

namespace qor_compiler {

// For Exchange the payload holds an ExchangeError, so get_if yields null and the text is empty.
std::string CompileError::text() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

// Graph and Memory return from the switch. Exchange falls through to the wrapped error, which
// source() finds because the public constructor stores an ExchangeError whenever it sets
// Kind::Exchange.
std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph: return "invalid graph: " + text();
    case Kind::Memory: return "SRAM allocation failed: " + text();
    case Kind::Exchange: break;
  }
  return "exchange lowering failed: " + source()->message();
}

// Texts are passed through qor_text::quoted, as in Memory("…").
std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph: return "Graph(" + qor_text::quoted(text()) + ")";
    case Kind::Memory: return "Memory(" + qor_text::quoted(text()) + ")";
    case Kind::Exchange: break;
  }
  return "Exchange(" + source()->debug() + ")";
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) { return out << error.message(); }

}  // namespace qor_compiler
