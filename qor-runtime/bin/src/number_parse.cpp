/*
 * Parses unsigned numbers in radix 16 or below, allowing one leading '+' and refusing empty text,
 * stray characters and values above a caller's limit. The narrower parsers, the comma-separated
 * tile list and the hex address reader all build on parse_unsigned, and each error carries a kind
 * that debug() turns into fixed text.
 */
#include <qor/host_e2e/number_parse.hpp>

#include <limits>

namespace qor_host_e2e {
namespace {

// The digit's value in radix 16 or below, or the radix itself when it is none.
unsigned digit_value(char c, unsigned radix) {
  unsigned value = radix;
  if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
  // A hex letter in a smaller radix, such as 'a' (10) in radix 10, comes back as radix, so the
  // caller sees an invalid digit.
  return value < radix ? value : radix;
}

template <class T>
std::expected<T, ParseError> parse_as(std::string_view text, unsigned radix) {
  // The limit is T's own maximum, so the narrowing cast below never loses bits.
  const auto value = parse_unsigned(text, radix, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

}  // namespace

std::string ParseError::debug() const {
  switch (kind) {
    case Kind::Empty: return "ParseIntError { kind: Empty }";
    case Kind::InvalidDigit: return "ParseIntError { kind: InvalidDigit }";
    case Kind::TooLarge: return "ParseIntError { kind: TooLarge }";
  }
  // Reached only for a kind outside the three named, which yields empty text.
  return {};
}

std::expected<std::uint64_t, ParseError> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) return std::unexpected(ParseError{ParseError::Kind::Empty});
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" fails as InvalidDigit, not Empty, because only the sign was given.
  if (text.empty()) return std::unexpected(ParseError{ParseError::Kind::InvalidDigit});
  std::uint64_t value = 0;
  for (const char c : text) {
    const unsigned digit = digit_value(c, radix);
    if (digit == radix) return std::unexpected(ParseError{ParseError::Kind::InvalidDigit});
    // Overflow is caught before multiplying: value*radix+digit stays at or under max only while
    // value <= (max-digit)/radix. With max 255, radix 10, value 25 and digit 6, (255-6)/10 is 24,
    // which is below 25, so 256 is refused.
    if (value > (max - digit) / radix) return std::unexpected(ParseError{ParseError::Kind::TooLarge});
    value = value * radix + digit;
  }
  return value;
}

std::expected<std::uint32_t, ParseError> parse_decimal_u32(std::string_view text) {
  return parse_as<std::uint32_t>(text, 10);
}

std::expected<std::uint16_t, ParseError> parse_decimal_u16(std::string_view text) {
  return parse_as<std::uint16_t>(text, 10);
}

std::expected<std::vector<std::uint16_t>, ParseError> parse_tile_list(std::string_view text) {
  std::vector<std::uint16_t> tiles;
  while (true) {
    const auto comma = text.find(',');
    // An empty piece, as in "1,,2" or a trailing comma, fails as Empty; the first bad piece's
    // error is returned and the tiles parsed before it are dropped.
    const auto tile = parse_decimal_u16(text.substr(0, comma));
    if (!tile) return std::unexpected(tile.error());
    tiles.push_back(*tile);
    if (comma == std::string_view::npos) return tiles;
    text.remove_prefix(comma + 1);
  }
}

std::expected<std::uint32_t, ParseError> parse_hex_address(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return parse_as<std::uint32_t>(text, 16);
}

}  // namespace qor_host_e2e
