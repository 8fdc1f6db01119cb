// Display texts and debug forms of the runtime error: a message shows as
// itself (quoted in the debug form); a passed-through error keeps its own.
#include <qor/runtime/error.hpp>
#include <qor/text.hpp>


#include <limits>
#include <ostream>

namespace qor_runtime {

std::string IntegerConversionError::message() const { return "out of range integral type conversion attempted"; }

std::string IntegerConversionError::debug() const { return "IntegerConversion"; }

namespace {

struct DisplayText {
  std::string operator()(const RuntimeError::Message& m) const { return m.text; }
  std::string operator()(const qor_elf::ElfError& e) const { return e.display(); }
  template <class E>
  std::string operator()(const E& e) const {
    return e.message();
  }
};

struct DebugForm {
  // The same quoting as every other library's text payloads.
  std::string operator()(const RuntimeError::Message& m) const { return qor_text::quoted(m.text); }
  template <class E>
  std::string operator()(const E& e) const {
    return e.debug();
  }
};

}  // namespace

std::string RuntimeError::display() const { return std::visit(DisplayText{}, value_); }

std::string RuntimeError::debug() const { return std::visit(DebugForm{}, value_); }

std::ostream& operator<<(std::ostream& out, const RuntimeError& error) { return out << error.display(); }

Result<std::uint32_t> to_u32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(RuntimeError::integer_conversion());
  return static_cast<std::uint32_t>(value);
}

Result<std::uint16_t> to_u16(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(RuntimeError::integer_conversion());
  return static_cast<std::uint16_t>(value);
}

}  // namespace qor_runtime
