// The runtime's one error value: either a message of its own (a lower-case
// text without a final period) or the error of a lower library passed through
// unchanged, which stays reachable as the source.
//
// Constructing each kind:
//   RuntimeError::message("static graph has no tile for diagnostic completion")
//   RuntimeError::message(fmt::format("static runtime has no {} symbol", name))
//   RuntimeError(compile_error)      // also ExchangeError, ElfError,
//                                    // PackageError and DriverError, implicitly
//   RuntimeError::integer_conversion()
// and, inside a function returning Result<T>:
//   return runtime_error("...");                         // a message error
//   return std::unexpected(RuntimeError(lower.error())); // a lower error
// Checked narrowing of lengths and counts goes through to_u32 / to_u16, which
// give the integer conversion error when the value does not fit.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/driver/driver_error.hpp>
#include <qor/elf/error.hpp>
#include <qor/exchange/error.hpp>
#include <qor/package/package_error.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

namespace qor_runtime {

// A length or count that does not fit the 32 (or 16) bits it is converted to.
struct IntegerConversionError {
  // "out of range integral type conversion attempted"
  std::string message() const;
  // IntegerConversion
  std::string debug() const;
  friend bool operator==(const IntegerConversionError&, const IntegerConversionError&) = default;
};

class RuntimeError {
 public:
  // A message error's text.
  struct Message {
    std::string text;
  };
  using Case = std::variant<Message, IntegerConversionError, qor_compiler::CompileError,
                            qor_exchange::ExchangeError, qor_elf::ElfError, qor_package::PackageError,
                            qor_driver::DriverError>;

  static RuntimeError message(std::string text) { return RuntimeError(Case{Message{std::move(text)}}); }
  static RuntimeError integer_conversion() { return RuntimeError(Case{IntegerConversionError{}}); }

  // Lower errors pass through unchanged.
  RuntimeError(qor_compiler::CompileError error) : value_(std::move(error)) {}  // NOLINT: implicit by design
  RuntimeError(qor_exchange::ExchangeError error) : value_(error) {}            // NOLINT
  RuntimeError(qor_elf::ElfError error) : value_(std::move(error)) {}           // NOLINT
  RuntimeError(qor_package::PackageError error) : value_(std::move(error)) {}   // NOLINT
  RuntimeError(qor_driver::DriverError error) : value_(std::move(error)) {}     // NOLINT
  RuntimeError(IntegerConversionError error) : value_(error) {}                 // NOLINT

  const Case& value() const { return value_; }
  bool is_message() const { return std::holds_alternative<Message>(value_); }
  // The passed-through error of type T (or the Message), else nullptr.
  template <class T>
  const T* as() const { return std::get_if<T>(&value_); }

  // Display text: the message itself, or the passed-through error's own text.
  std::string display() const;
  // Debug form: the message in double quotes, or the passed-through error's
  // own debug form, e.g. Exchange(Count(0)) for a CompileError.
  std::string debug() const;

 private:
  explicit RuntimeError(Case value) : value_(std::move(value)) {}

  Case value_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const RuntimeError& error);

template <class T>
using Result = std::expected<T, RuntimeError>;

// A message error as an unexpected result, for `return runtime_error(...)`.
inline std::unexpected<RuntimeError> runtime_error(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// Checked narrowing: the value, or the integer conversion error.
Result<std::uint32_t> to_u32(std::uint64_t value);
Result<std::uint16_t> to_u16(std::uint64_t value);

}  // namespace qor_runtime
