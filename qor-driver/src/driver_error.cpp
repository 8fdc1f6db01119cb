// Display texts and debug forms of DriverError.
#include <qor/driver/driver_error.hpp>

#include <fmt/format.h>

#include <cerrno>

namespace qor_driver {
namespace {

// A text in double quotes with the usual escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string system_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace

DriverError DriverError::io(std::string operation, int error_number) {
  return Case{Io{std::move(operation), std::error_code(error_number, std::system_category())}};
}

DriverError io_error(std::string operation) { return DriverError::io(std::move(operation), errno); }

std::string DriverError::message() const {
  struct Display {
    std::string operator()(const Io& e) const {
      return fmt::format("{}: {}", e.operation, system_error_text(e.source));
    }
    std::string operator()(const Invalid& e) const { return "invalid device data: " + e.text; }
    std::string operator()(const Timeout& e) const { return "device timeout: " + e.text; }
  };
  return std::visit(Display{}, value_);
}

std::string DriverError::debug() const {
  struct Debug {
    std::string operator()(const Io& e) const {
      return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                         quoted(e.operation), e.source.value(), quoted(e.source.message()));
    }
    std::string operator()(const Invalid& e) const { return "Invalid(" + quoted(e.text) + ")"; }
    std::string operator()(const Timeout& e) const { return "Timeout(" + quoted(e.text) + ")"; }
  };
  return std::visit(Debug{}, value_);
}

}  // namespace qor_driver
