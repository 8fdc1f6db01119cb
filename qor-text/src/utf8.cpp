/*
 * leading_sequence decodes the first character from the lead byte's length bits and checks its
 * continuation bytes, and is_valid_utf8 repeats it until the bytes are used up or one fails.
 */
#include "utf8_sequence.hpp"

#include <qor/text.hpp>

namespace qor_text {

std::optional<Utf8Sequence> leading_sequence(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    return Utf8Sequence{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    // Each branch sets the sequence length, the payload bits of the lead byte, and the smallest
    // code point that length may encode, which rejects overlong forms.
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Trace C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (next & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the smallest value 0x80 for two bytes, so it is refused as
  // overlong.
  if (code < smallest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
  return Utf8Sequence{code, length};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sequence = leading_sequence(bytes);
    if (!sequence) return false;
    bytes.remove_prefix(sequence->length);
  }
  return true;
}

}  // namespace qor_text
