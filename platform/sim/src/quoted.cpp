/*
 * Escapes outside text for the simulator's lines. quoted() walks the input one well-formed UTF-8
 * character at a time, decoded by leading_character. It escapes quotes, backslashes and control
 * code points, and turns each byte that starts no valid character into \xhh before resuming at the
 * next byte.
 */
#include "quoted.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qor_sim {
namespace {

struct Character {
    char32_t code;
    std::size_t length;
};

// The well-formed UTF-8 character the (non-empty) bytes start with, if any:
// no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
std::optional<Character> leading_character(std::string_view bytes) {
    // For example, C3 A9 decodes to 0xE9 with length 2, while the overlong C0 80 decodes to 0,
    // below 0x80, and is rejected. Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up never
    // start a character.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return Character{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of the text is rejected, and quoted() then escapes only its
    // first byte.
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
    return Character{code, length};
}

// C0, DEL and C1: the code points a terminal may act on rather than show.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Lower-case hexadecimal digits, at least `width` of them.
std::string hex_digits(std::uint32_t value, std::size_t width) {
    // Eight digits hold any 32-bit value; width pads with leading zeros, so 0x9 at width 2 gives
    // 09.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    const std::string text(digits, end);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto character = leading_character(text);
        // Advancing a single byte resynchronises the walk: for C0 80, both bytes come out as \xc0
        // and \x80.
        if (!character) {
            out += "\\x" + hex_digits(static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        switch (character->code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (is_control(character->code)) {
                out += "\\u{" + hex_digits(static_cast<std::uint32_t>(character->code), 1) + "}";
            } else {
                // Characters that are not control characters are copied as their original bytes.
                out += text.substr(0, character->length);
            }
        }
        text.remove_prefix(character->length);
    }
    out += '"';
    return out;
}

}  // namespace qor_sim
