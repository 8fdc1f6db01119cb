/*
 * Reads the source one line at a time and keeps a stack of the conditionals still open. Each line
 * outside every switched-off region is passed to `kept` as soon as it is read. Directive lines are
 * parsed even inside a switched-off region, so nesting is still counted there, and a malformed
 * directive is still an error.
 */
#include "preprocessor.hpp"

#include <fmt/format.h>

#include <vector>

#include "line_cursor.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

struct Conditional {
    SourceLocation opened;
    bool parent_active;
    bool condition;
    bool in_else = false;

    // A nested block is on only if the block around it was on. For example, under an #ifdef A with
    // A undefined, an #ifdef B with B defined stays off in both its branches.
    bool active() const { return parent_active && (in_else ? !condition : condition); }
};

}  // namespace

std::expected<void, AsmError> preprocess(std::string_view source, const std::set<std::string>& defines,
                                         const std::function<std::expected<void, AsmError>(const SourceLine&)>& kept) {
    std::vector<Conditional> open;
    std::uint32_t number = 0;
    while (!source.empty()) {
        const std::size_t newline = source.find('\n');
        const std::string_view text = source.substr(0, newline);
        // A last line without a newline still counts, and a trailing newline leaves source empty,
        // so "a\nb\n" gives two lines, not three.
        source = newline == std::string_view::npos ? std::string_view{} : source.substr(newline + 1);
        ++number;

        // Read from the stack before this line's directive changes it, so a new #ifdef records
        // whether the region around it is on.
        const bool active = open.empty() || open.back().active();
        LineCursor cursor(text, number);
        if (!cursor.accept('#')) {
            if (!active) continue;
            if (auto result = kept({number, text}); !result) return result;
            continue;
        }
        const SourceLocation hash{number, cursor.location().column - 1};
        auto directive = cursor.name_at_cursor();
        if (!directive) return std::unexpected(cursor.expected("#ifdef, #ifndef, #else or #endif"));
        cursor.name();
        if (*directive == "ifdef" || *directive == "ifndef") {
            auto name = cursor.name();
            if (!name) return std::unexpected(cursor.expected(fmt::format("a name after #{}", *directive)));
            const bool defined = defines.contains(std::string(*name));
            open.push_back({hash, active, *directive == "ifdef" ? defined : !defined});
        } else if (*directive == "else") {
            if (open.empty()) return std::unexpected(AsmError{hash, "#else without #ifdef or #ifndef"});
            if (open.back().in_else) return std::unexpected(AsmError{hash, "second #else for one #ifdef"});
            open.back().in_else = true;
        } else if (*directive == "endif") {
            if (open.empty()) return std::unexpected(AsmError{hash, "#endif without #ifdef or #ifndef"});
            open.pop_back();
        } else {
            return std::unexpected(AsmError{hash, fmt::format("expected #ifdef, #ifndef, #else or #endif, found {}",
                                                              quoted_token("#" + std::string(*directive)))});
        }
        // Anything after a directive's own words, such as "#else X", is refused.
        if (!cursor.at_end()) return std::unexpected(cursor.expected("end of line"));
    }
    if (!open.empty()) {
        // Reported at the innermost conditional left open.
        return std::unexpected(AsmError{open.back().opened, "conditional is not closed; expected #endif"});
    }
    return {};
}

}  // namespace qor_platform_sdk
