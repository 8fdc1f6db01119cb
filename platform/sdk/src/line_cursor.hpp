// A cursor over one source line with column tracking, shared by the
// preprocessor and the parser. Comments (";" or "//" outside quotes) end the
// line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {

class LineCursor {
public:
    LineCursor(std::string_view text, std::uint32_t line);

    void skip_blanks();
    bool at_end();                       // only blanks or a comment remain
    bool accept(char c);                 // skips blanks first
    SourceLocation location() const { return {line_, static_cast<std::uint32_t>(pos_ + 1)}; }
    SourceLocation location_after_blanks();

    // [A-Za-z_.$][A-Za-z0-9_.$]*, after blanks.
    std::optional<std::string_view> name();
    std::optional<std::string_view> name_at_cursor() const;  // peek
    std::optional<unsigned> register_number();              // r0 .. r15
    std::expected<std::int64_t, AsmError> number();         // ["-"] (decimal | "0x" hex)
    bool at_number();
    std::string_view rest();             // the remaining text up to a comment, for messages
    std::optional<std::string_view> quoted();

    std::size_t position() const { return pos_; }
    void rewind(std::size_t position) { pos_ = position; }

    AsmError error(std::string message) const { return {location(), std::move(message)}; }
    AsmError expected(std::string_view what);  // "expected X, found 'Y'"

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_;
};

std::string_view strip_comment(std::string_view text);
bool is_register_name(std::string_view name);

}  // namespace qor_platform_sdk
