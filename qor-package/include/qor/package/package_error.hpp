// The package library's one error type. Every fallible operation of
// qor_package returns its result or a PackageError: an invalid package (with
// the failed check's text), or a wrapped error of the Cap'n Proto library, of
// an output or compressor (as an I/O error), or of text decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace kj {
class Exception;
}

namespace qor_package {

class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // Conversions from the wrapped libraries' errors.
  static PackageError capnp(const kj::Exception& exception);
  static PackageError capnp(std::string description);
  static PackageError io(std::error_code code);
  static PackageError utf8(std::string description);
  static PackageError schema_enum(std::string description);
  static PackageError invalid(std::string text);

  Kind kind() const { return kind_; }

  // The payload's own text: the wrapped error's text, or the text of an
  // invalid package ("application has no tiles").
  std::string detail() const;

  // Display text, e.g. "invalid package: application has no tiles".
  std::string message() const;

  // Debug form: the case name, then the payload's debug form in parentheses,
  // e.g. Invalid("application has no tiles").
  std::string debug() const;

  // The wrapped error's text; none for Invalid, which wraps nothing.
  std::optional<std::string> source() const;

  // The wrapped error code of an Io error (an errno value or a compressor
  // code); none for the other cases.
  std::optional<std::error_code> io_code() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  PackageError(Kind kind, std::variant<std::string, std::error_code> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  // Io holds an error code; every other case holds its text.
  std::variant<std::string, std::error_code> payload_;
};

// The name of a case as the debug form shows it ("Invalid").
const char* kind_name(PackageError::Kind kind);

}  // namespace qor_package
