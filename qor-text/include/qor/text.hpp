// Text as every library shows it to people: debug forms and log fields print
// texts quoted with the usual escapes, and texts that come from outside (names
// in object files, environment variables) count only when they are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace qor_text {

// The text in double quotes: \" \\ \n \r \t \0, other control characters
// (C0, DEL, C1) as \u{hex} of the code point, each byte that is not part of a
// well-formed UTF-8 character as \xhh; everything else, UTF-8 included, as it
// is. So "\u{9b}" is the character U+009B and "\x9b" a lone byte 0x9B.
std::string quoted(std::string_view text);

// Whether the text holds a control character (below U+0020, or U+007F to
// U+009F) or bytes that are not UTF-8: what a terminal could take as a line
// break or a control sequence, and what quoting escapes besides quotes and
// backslashes.
bool has_control_or_invalid_utf8(std::string_view text);

// The text as it is, or quoted where it holds a control character or bytes
// that are not UTF-8: how paths and summaries are shown in log lines and
// failures, so that they stay on their line and say what they hold.
std::string shown(std::string_view text);

// Whether the bytes are well-formed UTF-8: no overlong forms, no UTF-16
// surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qor_text
