// The one error type of the exchange library. Every case renders as a whole
// message with its value inside; the debug form is the case name followed by
// the payload in parentheses (Tile(1472), Schedule("sender delay"),
// HostPacket). Schedule texts are static: they live for the whole run, so the
// error stays a small copyable value with nothing to own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qor_exchange {

// A text that lives for the whole run. The constructor only accepts constant
// expressions, so a pointer into a temporary cannot slip in.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}  // NOLINT: implicit by design
  constexpr std::string_view view() const noexcept { return text_; }

 private:
  std::string_view text_;
};

class ExchangeError {
 public:
  enum class Kind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  // The largest word count one exchange may carry.
  static constexpr std::uint32_t max_count = 4148;

  // A logical tile outside the topology.
  static constexpr ExchangeError tile(std::uint16_t logical_tile) noexcept { return {Kind::Tile, logical_tile, {}}; }
  // A point-to-point exchange from a tile to itself.
  static constexpr ExchangeError duplicate_tile() noexcept { return {Kind::DuplicateTile, 0, {}}; }
  // A word count outside 1 to 4148.
  static constexpr ExchangeError count(std::uint32_t word_count) noexcept { return {Kind::Count, word_count, {}}; }
  // An empty multicast receiver list, or one naming the sender, a tile twice or
  // a tile outside the topology.
  static constexpr ExchangeError receiver_set() noexcept { return {Kind::ReceiverSet, 0, {}}; }
  // An operand or timing that a word cannot encode.
  static constexpr ExchangeError schedule(StaticText text) noexcept { return {Kind::Schedule, 0, text.view()}; }
  // A buffer byte address that a row cannot carry.
  static constexpr ExchangeError address(std::uint32_t byte_address) noexcept {
    return {Kind::Address, byte_address, {}};
  }
  // A host transfer that no packet can carry.
  static constexpr ExchangeError host_packet() noexcept { return {Kind::HostPacket, 0, {}}; }

  constexpr Kind kind() const noexcept { return kind_; }
  // The payload of Tile, Count and Address; 0 for the other cases.
  constexpr std::uint32_t value() const noexcept { return value_; }
  // The payload of Schedule; empty for the other cases.
  constexpr std::string_view text() const noexcept { return text_; }

  // The display text, e.g. "exchange count 0 is outside 1..=4148".
  std::string message() const;
  // The debug form, e.g. Count(0) or Schedule("sender delay").
  std::string debug() const;

  friend constexpr bool operator==(const ExchangeError& a, const ExchangeError& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.text_ == b.text_;
  }

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t value, std::string_view text) noexcept
      : kind_(kind), value_(value), text_(text) {}

  Kind kind_;
  std::uint32_t value_;
  std::string_view text_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace qor_exchange
