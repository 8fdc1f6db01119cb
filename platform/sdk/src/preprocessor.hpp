// Conditional assembly: #ifdef, #ifndef, #else and #endif, nestable.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {

struct SourceLine {
    std::uint32_t number;  // 1-based
    std::string_view text;
};

// Hands each line that survives the conditionals to `kept` as it comes
// (directive lines removed), so no list of lines grows with the source;
// stops at the first error, `kept`'s own included.
std::expected<void, AsmError> preprocess(std::string_view source, const std::set<std::string>& defines,
                                         const std::function<std::expected<void, AsmError>(const SourceLine&)>& kept);

}  // namespace qor_platform_sdk
