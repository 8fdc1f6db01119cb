// Strict unsigned number parsing for the test settings: an optional "+" and
// digits of the radix, nothing else, and the value must fit the target type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qor_host_e2e {

struct ParseError {
  enum class Kind { Empty, InvalidDigit, TooLarge };
  Kind kind;

  // ParseIntError { kind: InvalidDigit } and the like.
  std::string debug() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The value of `text` in the radix (10 or 16), at most `max`. Digits are read
// from the left; the first bad digit or the first overflow decides the error.
std::expected<std::uint64_t, ParseError> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max);

std::expected<std::uint32_t, ParseError> parse_decimal_u32(std::string_view text);
std::expected<std::uint16_t, ParseError> parse_decimal_u16(std::string_view text);

// A tile list: split at every comma, each piece a 16-bit decimal.
std::expected<std::vector<std::uint16_t>, ParseError> parse_tile_list(std::string_view text);

// A 32-bit hexadecimal address after every leading lower-case "0x" is removed.
std::expected<std::uint32_t, ParseError> parse_hex_address(std::string_view text);

}  // namespace qor_host_e2e
