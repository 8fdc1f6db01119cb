// Display texts, debug forms and sources of PackageError.
#include <qor/package/package_error.hpp>

#include <qor/text.hpp>

#include <kj/exception.h>

#include <string_view>

namespace qor_package {
namespace {

// The final return after this switch, like the one in kind_name, is reached only by a Kind value
// outside the listed enumerators.
const char* display_prefix(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp: return "Cap'n Proto error: ";
    case PackageError::Kind::Io: return "I/O error: ";
    case PackageError::Kind::Utf8: return "invalid UTF-8 text: ";
    case PackageError::Kind::SchemaEnum: return "unknown schema enum value: ";
    case PackageError::Kind::Invalid: return "invalid package: ";
  }
  return "";
}

}  // namespace

// Only the exception's description text is kept, so the file and line carried by the kj exception
// are dropped.
PackageError PackageError::capnp(const kj::Exception& exception) {
  return capnp(std::string(exception.getDescription().cStr()));
}

PackageError PackageError::capnp(std::string description) { return {Kind::Capnp, std::move(description)}; }

PackageError PackageError::io(std::error_code code) { return {Kind::Io, code}; }

PackageError PackageError::utf8(std::string description) { return {Kind::Utf8, std::move(description)}; }

PackageError PackageError::schema_enum(std::string description) {
  return {Kind::SchemaEnum, std::move(description)};
}

PackageError PackageError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

// The payload holds an error_code for Io errors built by io() and a string otherwise; an
// error_code is rendered through its category's message.
std::string PackageError::detail() const {
  if (const auto* code = std::get_if<std::error_code>(&payload_)) return code->message();
  return std::get<std::string>(payload_);
}

std::string PackageError::message() const { return display_prefix(kind_) + detail(); }

// An Invalid error with text x renders as Invalid followed by x in qor_text's quoted form inside
// parentheses.
std::string PackageError::debug() const {
  return std::string(kind_name(kind_)) + "(" + qor_text::quoted(detail()) + ")";
}

// Invalid errors are the package's own findings and report no underlying source; every other kind
// reports its detail text as the source.
std::optional<std::string> PackageError::source() const {
  if (kind_ == Kind::Invalid) return std::nullopt;
  return detail();
}

// Returns a code only when the payload is an error_code, which in this file only io() builds.
std::optional<std::error_code> PackageError::io_code() const {
  if (const auto* code = std::get_if<std::error_code>(&payload_)) return *code;
  return std::nullopt;
}

const char* kind_name(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp: return "Capnp";
    case PackageError::Kind::Io: return "Io";
    case PackageError::Kind::Utf8: return "Utf8";
    case PackageError::Kind::SchemaEnum: return "SchemaEnum";
    case PackageError::Kind::Invalid: return "Invalid";
  }
  return "";
}

}  // namespace qor_package
