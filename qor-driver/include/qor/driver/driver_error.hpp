// DriverError: the one error type of the driver library. Every fallible
// operation returns its result or a DriverError through std::expected.
#pragma once

#include <qor/elf_reader/elf_file.hpp>
#include <qor/package/package_error.hpp>

#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace qor_driver {

class DriverError {
 public:
  // A failed system call or kernel request, named by its operation.
  struct Io {
    std::string operation;
    std::error_code source;
  };
  struct Invalid {
    std::string text;
  };
  struct Timeout {
    std::string text;
  };
  // Lower errors, wrapped unchanged and reachable as the source.
  struct Package {
    qor_package::PackageError source;
  };
  struct Elf {
    qor_elf_reader::ReaderError source;
  };
  using Case = std::variant<Io, Invalid, Timeout, Package, Elf>;

  DriverError(Case value) : value_(std::move(value)) {}
  DriverError(qor_package::PackageError error) : value_(Package{std::move(error)}) {}
  DriverError(qor_elf_reader::ReaderError error) : value_(Elf{std::move(error)}) {}

  static DriverError io(std::string operation, int error_number);
  static DriverError invalid(std::string text) { return Case{Invalid{std::move(text)}}; }
  static DriverError timeout(std::string text) { return Case{Timeout{std::move(text)}}; }

  const Case& value() const { return value_; }
  template <class T>
  const T* as() const { return std::get_if<T>(&value_); }

  // Display text, e.g. "device timeout: hardware autoloader".
  std::string message() const;
  // Case name and payload, e.g. Invalid("NUL in path").
  std::string debug() const;

 private:
  Case value_;
};

template <class T>
using Result = std::expected<T, DriverError>;

// The Io case for the calling thread's last system error.
DriverError io_error(std::string operation);

}  // namespace qor_driver
