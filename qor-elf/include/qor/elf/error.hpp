// ElfError: the one error of the kernel toolchain and tile linker. I/O and
// ELF reader errors are wrapped unchanged and stay reachable as the source;
// an I/O error may also say what was being done and on which path; tool
// failures and every linker, reachability, relocation and object check
// message carry their text.
#pragma once

#include <qor/elf_reader/elf_file.hpp>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace qor_elf {

class ElfError {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  // What an I/O error was doing and on which path, as the caller named it:
  // "starting sorc", "/opt/sdk/bin/sorc".
  struct IoContext {
    std::string action;
    std::string path;
  };

  // An I/O error converts into Io and a reader error into Object.
  ElfError(std::error_code io_error);
  ElfError(qor_elf_reader::ReaderError reader_error);
  ElfError(std::error_code io_error, IoContext context);

  static ElfError json(std::string message);
  static ElfError tool(std::string message);
  static ElfError link(std::string message);

  Kind kind() const { return kind_; }
  // The message of a Json, Tool or Link error; empty for the wrapped cases.
  const std::string& message() const;
  // The wrapped error, or nullptr when this error wraps another kind.
  const std::error_code* io_source() const { return std::get_if<std::error_code>(&payload_); }
  // What the I/O error was doing, where it says so.
  const IoContext* io_context() const { return io_context_ ? &*io_context_ : nullptr; }
  const qor_elf_reader::ReaderError* object_source() const {
    return std::get_if<qor_elf_reader::ReaderError>(&payload_);
  }

  // "link error: duplicate symbol loop" and the like; an I/O error with its
  // context: I/O error: starting sorc "/opt/sdk/bin/sorc": Permission denied.
  std::string display() const;
  // The case name and the payload's debug form: Link("duplicate symbol loop"),
  // Io(starting sorc "/opt/sdk/bin/sorc": Os { code: 13, message: "Permission denied" }).
  std::string debug() const;

 private:
  ElfError(Kind kind, std::string message);

  Kind kind_;
  std::variant<std::error_code, qor_elf_reader::ReaderError, std::string> payload_;
  std::optional<IoContext> io_context_;
};

template <class T>
using ElfResult = std::expected<T, ElfError>;

// A Link error as an unexpected result, for `return link_error(...)`.
inline std::unexpected<ElfError> link_error(std::string message) {
  return std::unexpected(ElfError::link(std::move(message)));
}

}  // namespace qor_elf
