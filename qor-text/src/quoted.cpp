/*
 * Both the quoting and the check read the text one character at a time with leading_sequence, so a
 * stray byte and a control character are recognised in the same way, and shown quotes only when
 * the check finds one of them.
 */
#include "utf8_sequence.hpp"

#include <qor/text.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace qor_text {
namespace {

// C0, DEL and C1: the code points a terminal may act on rather than show.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

bool has_control_or_invalid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = leading_sequence(text);
    if (!sequence || is_control(sequence->code)) return true;
    text.remove_prefix(sequence->length);
  }
  return false;
}

std::string shown(std::string_view text) {
  return has_control_or_invalid_utf8(text) ? quoted(text) : std::string(text);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto sequence = leading_sequence(text);
    if (!sequence) {
      // A byte that starts no well-formed character is escaped alone and reading resumes at the
      // next byte, so in "\xe6\x97x" the x still stands as itself.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (sequence->code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(sequence->code)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(sequence->code));
        } else {
          // The original bytes are copied, keeping multi-byte characters intact.
          out += text.substr(0, sequence->length);
        }
    }
    text.remove_prefix(sequence->length);
  }
  out += '"';
  return out;
}

}  // namespace qor_text
