#include "user_namespace.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/sdk/input_file.hpp"

namespace qor_platform_sdk {
namespace {

// A uid map has at most 340 lines of three numbers.
constexpr std::size_t longest_read = 65536;

std::optional<std::string> text_of(const char* path) {
    auto bytes = read_bounded_file(path, longest_read, "a file in /proc");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The decimal numbers on one line, between blanks; none if anything else is there.
std::optional<std::vector<std::uint64_t>> numbers_of(std::string_view line) {
    std::vector<std::uint64_t> numbers;
    for (std::size_t at = line.find_first_not_of(' '); at != std::string_view::npos;
         at = line.find_first_not_of(' ', at)) {
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), number);
        at = static_cast<std::size_t>(end - line.data());
        if (error != std::errc() || (at < line.size() && line[at] != ' ')) return std::nullopt;
        numbers.push_back(number);
    }
    return numbers;
}

// Whether a uid map ("first-inside first-outside count" per line) maps `uid`;
// none when the map cannot be parsed.
std::optional<bool> maps(std::string_view uid_map, std::uint64_t uid) {
    bool mapped = false;
    while (!uid_map.empty()) {
        const std::size_t newline = uid_map.find('\n');
        const auto numbers = numbers_of(uid_map.substr(0, newline));
        if (!numbers || numbers->size() != 3) return std::nullopt;
        const std::uint64_t first = (*numbers)[0], count = (*numbers)[2];
        mapped = mapped || (uid >= first && uid - first < count);
        uid_map.remove_prefix(newline == std::string_view::npos ? uid_map.size() : newline + 1);
    }
    return mapped;
}

std::optional<uid_t> unmapped_overflow_uid() {
    const std::optional<std::string> overflow_text = text_of("/proc/sys/kernel/overflowuid");
    const std::optional<std::string> uid_map = text_of("/proc/self/uid_map");
    if (!overflow_text || !uid_map) return std::nullopt;
    std::string_view overflow_line = *overflow_text;
    if (overflow_line.ends_with('\n')) overflow_line.remove_suffix(1);
    const auto overflow = numbers_of(overflow_line);
    if (!overflow || overflow->size() != 1) return std::nullopt;
    const std::optional<bool> mapped = maps(*uid_map, overflow->front());
    if (!mapped || *mapped) return std::nullopt;
    return static_cast<uid_t>(overflow->front());
}

}  // namespace

bool stands_for_unmapped_owners(uid_t uid) {
    static const std::optional<uid_t> overflow = unmapped_overflow_uid();
    return overflow && uid == *overflow;
}

}  // namespace qor_platform_sdk
