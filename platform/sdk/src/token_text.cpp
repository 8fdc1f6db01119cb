#include "qor/sdk/token_text.hpp"

#include <fmt/format.h>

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
    return is_long(token) ? escaped(token.substr(0, shown_head)) + "..." : escaped(token);
}

std::string length_note(std::string_view token) {
    return is_long(token) ? fmt::format(" ({} bytes)", token.size()) : "";
}

}  // namespace

std::string quoted_token(std::string_view token) { return "'" + head(token) + "'" + length_note(token); }

std::string shown_name(std::string_view name) { return head(name) + length_note(name); }

}  // namespace qor_platform_sdk
