// Conditional assembly: #ifdef, #ifndef, #else and #endif, nestable.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qor/sdk/assembly.hpp"

namespace qor_platform_sdk {

struct SourceLine {
    std::uint32_t number;  // 1-based
    std::string_view text;
};

// The lines that survive the conditionals, directive lines removed.
std::expected<std::vector<SourceLine>, AsmError> preprocess(std::string_view source,
                                                            const std::set<std::string>& defines);

}  // namespace qor_platform_sdk
