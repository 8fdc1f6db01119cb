// Reading UTF-8 one character at a time, for the validity check and for
// quoting, so that both draw the line between a character and a stray byte in
// the same place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qor_text {

struct Utf8Sequence {
  char32_t code;
  std::size_t length;
};

// The well-formed character the bytes begin with; nullopt when they begin
// with anything else (a continuation byte, a sequence cut short, an overlong
// form, a UTF-16 surrogate, a code point past U+10FFFF) or are empty.
std::optional<Utf8Sequence> leading_sequence(std::string_view bytes);

}  // namespace qor_text
