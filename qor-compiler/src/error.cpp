#include <qor/compiler/error.hpp>

#include <ostream>

namespace qor_compiler {
namespace {

// The payload text in double quotes with the usual escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string CompileError::text() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph: return "invalid graph: " + text();
    case Kind::Memory: return "SRAM allocation failed: " + text();
    case Kind::Exchange: break;
  }
  return "exchange lowering failed: " + source()->message();
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph: return "Graph(" + quoted(text()) + ")";
    case Kind::Memory: return "Memory(" + quoted(text()) + ")";
    case Kind::Exchange: break;
  }
  return "Exchange(" + source()->debug() + ")";
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) { return out << error.message(); }

}  // namespace qor_compiler
