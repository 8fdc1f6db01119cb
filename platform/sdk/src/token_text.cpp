/*
 * Renders tokens, names and paths for messages so that every byte shows up readably. escaped turns
 * quotes, backslashes, control bytes and non-ASCII bytes into escapes. head and length_note cut
 * long tokens and give their true length, and plain_text decides whether a path may be shown bare.
 */
#include "qor/sdk/token_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qor_platform_sdk {
namespace {

// Longer tokens are cut to their first `shown_head` bytes.
constexpr std::size_t longest_shown = 64;
constexpr std::size_t shown_head = 32;

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // A byte at 0x80 or above fails this test whether char is signed or not, so it is
                // shown as a hex escape; for example, 0xC3 becomes \xc3.
                if (c >= 0x20 && c < 0x7F) {
                    out += c;
                } else {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                }
        }
    }
    return out;
}

bool is_long(std::string_view token) { return token.size() > longest_shown; }

std::string head(std::string_view token) {
    // A 100-byte token shows its first 32 raw bytes, escaped, then "...", and length_note adds "
    // (100 bytes)"; a 64-byte token is shown whole.
    return is_long(token) ? escaped(token.substr(0, shown_head)) + "..." : escaped(token);
}

std::string length_note(std::string_view token) {
    return is_long(token) ? fmt::format(" ({} bytes)", token.size()) : "";
}

// Whether `text` is UTF-8 that holds no control character (C0, DEL or C1).
bool plain_text(std::string_view text) {
    constexpr std::uint32_t least_code[] = {0, 0, 0x80, 0x800, 0x10000};  // by length, against overlong forms
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) return false;
            ++at;
            continue;
        }
        // A continuation byte used as a lead gives length 0 and is refused, as are leads above
        // 0xF4, whose values pass U+10FFFF.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || at + length > text.size()) return false;
        // Keeps the lead's payload bits (0x1F, 0x0F or 0x07). For example, C3 A9 gives 0x03 << 6 |
        // 0x29 = 0xE9.
        std::uint32_t code = lead & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        // code <= 0x9F catches the C1 controls, and least_code catches overlong forms such as C0
        // 80, which decode to 0.
        if (code < least_code[length] || code > 0x10FFFF || surrogate || code <= 0x9F) return false;
        at += length;
    }
    return true;
}

}  // namespace

std::string shown_path(std::string_view path) {
    // A plain path is shown bare and whole; any other path is quoted and escaped, but never cut.
    return plain_text(path) ? std::string(path) : "'" + escaped(path) + "'";
}

std::string quoted_token(std::string_view token) { return "'" + head(token) + "'" + length_note(token); }

std::string shown_name(std::string_view name) { return head(name) + length_note(name); }

}  // namespace qor_platform_sdk
