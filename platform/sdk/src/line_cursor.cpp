/*
 * Scans one source line from left to right for the preprocessor and parser. The constructor drops
 * any comment, and each reader then skips blanks and inspects the text at pos_. name,
 * register_number, accept and quoted advance pos_ only when they succeed, and at_number only
 * peeks, so a caller can try one reading and then another. Locations are 1-based columns taken
 * from pos_, and expected() builds messages that quote the rest of the line.
 */
#include "line_cursor.hpp"

#include <fmt/format.h>

#include <limits>

#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '$';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A quote toggles quoting, so a ';' or "//" inside a string is kept: in `.ascii "a;b" ; x` the
// text ends before ` ; x`, and after an unclosed quote nothing more counts as a comment.
std::string_view strip_comment(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && (text[i] == ';' || text.substr(i, 2) == "//")) {
            return text.substr(0, i);
        }
    }
    return text;
}

// Accepts exactly r0 to r9 and r10 to r15; r16, r01 and r1x are not register names.
bool is_register_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'r') return false;
    if (name.size() == 2) return name[1] >= '0' && name[1] <= '9';
    return name[1] == '1' && name[2] >= '0' && name[2] <= '5';
}

LineCursor::LineCursor(std::string_view text, std::uint32_t line) : text_(strip_comment(text)), line_(line) {}

void LineCursor::skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

bool LineCursor::at_end() {
    skip_blanks();
    return pos_ >= text_.size();
}

bool LineCursor::accept(char c) {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

SourceLocation LineCursor::location_after_blanks() {
    skip_blanks();
    return location();
}

std::optional<std::string_view> LineCursor::name_at_cursor() const {
    if (pos_ >= text_.size() || !is_name_start(text_[pos_])) return std::nullopt;
    std::size_t end = pos_ + 1;
    while (end < text_.size() && is_name_char(text_[end])) ++end;
    return text_.substr(pos_, end - pos_);
}

std::optional<std::string_view> LineCursor::name() {
    skip_blanks();
    auto found = name_at_cursor();
    if (found) pos_ += found->size();
    return found;
}

// The whole name must be a register name, so `r1x` is refused and the cursor stays put. Its digits
// are read in decimal: r12 gives 1*10+2 = 12.
std::optional<unsigned> LineCursor::register_number() {
    skip_blanks();
    auto found = name_at_cursor();
    if (!found || !is_register_name(*found)) return std::nullopt;
    pos_ += found->size();
    unsigned value = 0;
    for (char c : found->substr(1)) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

bool LineCursor::at_number() {
    skip_blanks();
    std::size_t p = pos_;
    // A '-' counts as the start of a number only when a digit follows it.
    if (p < text_.size() && text_[p] == '-') ++p;
    return p < text_.size() && text_[p] >= '0' && text_[p] <= '9';
}

std::expected<std::int64_t, AsmError> LineCursor::number() {
    skip_blanks();
    const SourceLocation start = location();
    const std::size_t begin = pos_;
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    unsigned base = 10;
    if (text_.substr(pos_, 2) == "0x") {
        base = 16;
        pos_ += 2;
    }
    std::uint64_t magnitude = 0;
    std::size_t digits = 0;
    bool overflow = false;
    // Consumes every name character and checks each against the base, so `12ab` fails at 'a' as a
    // non-decimal digit instead of ending the number at 12.
    while (pos_ < text_.size() && is_name_char(text_[pos_])) {
        const int digit = hex_digit(text_[pos_]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return std::unexpected(AsmError{location(), fmt::format("expected a {} digit, found {}",
                                                                    base == 16 ? "hexadecimal" : "decimal",
                                                                    quoted_token(text_.substr(pos_, 1)))});
        }
        // Flags when magnitude*base+digit would pass 2^64-1; scanning goes on so the message can
        // show the whole spelling.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) {
            overflow = true;
        }
        magnitude = magnitude * base + static_cast<unsigned>(digit);
        ++pos_;
        ++digits;
    }
    const std::string_view spelled = text_.substr(begin, pos_ - begin);
    // Covers a lone "-" or "0x": the cursor goes back to where the number began.
    if (digits == 0) {
        pos_ = begin;
        return std::unexpected(AsmError{start, fmt::format("expected a number, found {}", quoted_token(rest()))});
    }
    // A negative may reach 2^63, so -9223372036854775808 fits; a positive must stay at or below
    // 2^63-1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit) {
        return std::unexpected(AsmError{start, fmt::format("number {} does not fit a signed 64-bit value",
                                                           shown_name(spelled))});
    }
    // 0 - magnitude wraps in unsigned arithmetic and converts to the two's-complement value:
    // magnitude 5 gives -5, magnitude 2^63 gives the least int64.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Returns the text between two quotes, with no escapes; an unclosed quote returns none and leaves
// pos_ unmoved.
std::optional<std::string_view> LineCursor::quoted() {
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t close = text_.find('"', pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto inside = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return inside;
}

// Trailing blanks are trimmed so messages quote the token without padding.
std::string_view LineCursor::rest() {
    skip_blanks();
    auto remaining = text_.substr(pos_);
    while (!remaining.empty() && is_blank(remaining.back())) remaining.remove_suffix(1);
    return remaining;
}

// The error is located at the first non-blank character, the one that did not match.
AsmError LineCursor::expected(std::string_view what) {
    skip_blanks();
    if (pos_ >= text_.size()) return error(fmt::format("expected {}, found end of line", what));
    return error(fmt::format("expected {}, found {}", what, quoted_token(rest())));
}

}  // namespace qor_platform_sdk
