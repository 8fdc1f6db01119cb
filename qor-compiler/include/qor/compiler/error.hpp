// The compiler's one error: an invalid graph, a failed SRAM allocation, or an
// exchange library refusal passed on unchanged (and reachable as the source).
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

namespace qor_compiler {

class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph = 0, Memory = 1, Exchange = 2 };

  static CompileError graph(std::string text) { return {Kind::Graph, std::move(text)}; }
  static CompileError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
  // Wraps an exchange library error, unchanged, as the Exchange case.
  CompileError(qor_exchange::ExchangeError error) : kind_(Kind::Exchange), payload_(error) {}  // NOLINT: implicit by design

  Kind kind() const { return kind_; }
  // The payload text of Graph and Memory; empty for Exchange.
  std::string text() const;
  // The wrapped exchange error of Exchange; none for Graph and Memory.
  const qor_exchange::ExchangeError* source() const { return std::get_if<qor_exchange::ExchangeError>(&payload_); }

  // Display text, e.g. "SRAM allocation failed: invalid allocation constraint".
  std::string message() const;
  // Debug form, e.g. Memory("invalid allocation constraint") or Exchange(Count(0)).
  std::string debug() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, qor_exchange::ExchangeError> payload_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

}  // namespace qor_compiler
