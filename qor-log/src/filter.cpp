// Directive parsing follows the logging library's own level names, so the
// filter variable reads the way its users expect.
#include <qor/log_lines.hpp>

#include <spdlog/common.h>

#include <string>

namespace qor_log {
namespace {

// nullopt: not a level name. A level name maps to its threshold, "off" to none.
std::optional<std::optional<Level>> parse_threshold(std::string_view name) {
  // An empty threshold made in place: one copied in from a temporary draws a
  // false "may be used uninitialized" from g++ 12.
  constexpr std::optional<std::optional<Level>> none(std::in_place);
  const std::string text(name);
  if (text == "off") return none;
  switch (spdlog::level::from_str(text)) {
    case spdlog::level::trace: return std::optional{Level::trace};
    case spdlog::level::debug: return std::optional{Level::debug};
    case spdlog::level::info: return std::optional{Level::info};
    case spdlog::level::warn: return std::optional{Level::warn};
    case spdlog::level::err: return std::optional{Level::error};
    case spdlog::level::critical: return none;  // none of our events is critical
    default: break;
  }
  if (text == "error") return std::optional{Level::error};
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    const auto equals = item.find('=');
    const std::string_view level_name = equals == std::string_view::npos ? item : trim(item.substr(equals + 1));
    const auto threshold = parse_threshold(level_name);
    if (!threshold) return std::nullopt;
    if (equals == std::string_view::npos) {
      filter.default_threshold_ = *threshold;
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    if (target.empty()) return std::nullopt;
    filter.target_thresholds_.insert_or_assign(std::string(target), *threshold);
  }
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.default_threshold_ = Level::info;
  return filter;
}

bool Filter::enables(Level level, std::string_view target) const {
  const auto found = target_thresholds_.find(target);
  const Threshold& threshold = found == target_thresholds_.end() ? default_threshold_ : found->second;
  return threshold && level >= *threshold;
}

}  // namespace qor_log
