// Display texts and debug forms of the exchange library's error.
#include <qor/exchange/error.hpp>

#include <qor/text.hpp>

#include <fmt/format.h>

#include <ostream>

namespace qor_exchange {

// Tile and Count put value_ into the text, Schedule puts text_, and Address shows value_ in hex;
// Count names max_count as the upper bound of the allowed range.
std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value_, max_count);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", text_);
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  // Reached when kind_ matches none of the cases above, which gives an empty string.
  return {};
}

// Short, name-like forms of each kind. Unlike message(), Address shows value_ in decimal here, and
// Schedule's text_ is passed through qor_text::quoted.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile: return "DuplicateTile";
    case Kind::Count: return fmt::format("Count({})", value_);
    case Kind::ReceiverSet: return "ReceiverSet";
    case Kind::Schedule: return fmt::format("Schedule({})", qor_text::quoted(text_));
    case Kind::Address: return fmt::format("Address({})", value_);
    case Kind::HostPacket: return "HostPacket";
  }
  return {};
}

// Streams the display text from message(), not the debug() form.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error) { return out << error.message(); }

}  // namespace qor_exchange
