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

// Every id there is but (uid_t)-1, which names no user: what the first
// namespace maps.
constexpr std::uint64_t all_ids = 4294967295;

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

// How many ids a uid map ("first-inside first-outside count" per line)
// maps in all; none when the map cannot be parsed.
std::optional<std::uint64_t> ids_mapped(std::string_view uid_map) {
    std::uint64_t mapped = 0;
    while (!uid_map.empty()) {
        const std::size_t newline = uid_map.find('\n');
        const auto numbers = numbers_of(uid_map.substr(0, newline));
        if (!numbers || numbers->size() != 3) return std::nullopt;
        const std::uint64_t count = (*numbers)[2];
        if (count > all_ids) return std::nullopt;
        mapped += count;  // at most 340 lines of at most all_ids each: no overflow
        uid_map.remove_prefix(newline == std::string_view::npos ? uid_map.size() : newline + 1);
    }
    return mapped;
}

// The kernel's own overflow uid, where /proc/sys does not tell another.
constexpr uid_t default_overflow_uid = 65534;

uid_t overflow_uid() {
    const std::optional<std::string> text = text_of("/proc/sys/kernel/overflowuid");
    if (!text) return default_overflow_uid;
    std::string_view line = *text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto numbers = numbers_of(line);
    if (!numbers || numbers->size() != 1 || numbers->front() >= all_ids) return default_overflow_uid;
    return static_cast<uid_t>(numbers->front());
}

// The overflow uid, where the namespace may leave some host user unmapped.
// The first namespace maps all ids ("0 0 4294967295") and a namespace maps
// only ids its parent maps, so a map short of all ids leaves host users out;
// a map that cannot be read or parsed may leave anyone out.
std::optional<uid_t> overflow_uid_of_unmapped_users() {
    const std::optional<std::string> uid_map = text_of("/proc/self/uid_map");
    const std::optional<std::uint64_t> mapped = uid_map ? ids_mapped(*uid_map) : std::nullopt;
    if (mapped && *mapped >= all_ids) return std::nullopt;
    return overflow_uid();
}

}  // namespace

bool stands_for_unmapped_owners(uid_t uid) {
    static const std::optional<uid_t> overflow = overflow_uid_of_unmapped_users();
    return overflow && uid == *overflow;
}

}  // namespace qor_platform_sdk
