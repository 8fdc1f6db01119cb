// Display texts and debug forms of DriverError.
#include <qor/driver/driver_error.hpp>
#include <qor/text.hpp>

#include <fmt/format.h>

#include <cerrno>

namespace qor_driver {
namespace {

using qor_text::quoted;

// Appends the raw number to the platform's message, so a code of 5 reads as its message followed
// by "(os error 5)".
std::string system_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace

// Tags the number with the system category, so message() and value() later come from the operating
// system's own table.
DriverError DriverError::io(std::string operation, int error_number) {
  return Case{Io{std::move(operation), std::error_code(error_number, std::system_category())}};
}

// Reads errno at the moment of the call, so it must come straight after the failing system call,
// before anything else can overwrite errno.
DriverError io_error(std::string operation) { return DriverError::io(std::move(operation), errno); }

std::string DriverError::message() const {
  struct Display {
    std::string operator()(const Io& e) const {
      return fmt::format("{}: {}", e.operation, system_error_text(e.source));
    }
    std::string operator()(const Invalid& e) const { return "invalid device data: " + e.text; }
    std::string operator()(const Timeout& e) const { return "device timeout: " + e.text; }
    std::string operator()(const Package& e) const { return "package error: " + e.source.message(); }
    std::string operator()(const Elf& e) const { return "ELF error: " + e.source.display(); }
  };
  // Picks the text by the case value_ holds; the Io case leads with its operation, the others with
  // a fixed label.
  return std::visit(Display{}, value_);
}

std::string DriverError::debug() const {
  struct Debug {
    std::string operator()(const Io& e) const {
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                         quoted(e.operation), e.source.value(), quoted(e.source.message()));
    }
    std::string operator()(const Invalid& e) const { return "Invalid(" + quoted(e.text) + ")"; }
    std::string operator()(const Timeout& e) const { return "Timeout(" + quoted(e.text) + ")"; }
    std::string operator()(const Package& e) const { return "Package(" + e.source.debug() + ")"; }
    std::string operator()(const Elf& e) const { return "Elf(" + e.source.debug() + ")"; }
  };
  return std::visit(Debug{}, value_);
}

}  // namespace qor_driver
