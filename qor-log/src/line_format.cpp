// Text and JSON lines. Text: timestamp, the level right-aligned in five
// characters, the message, then name=value pairs; JSON: "timestamp", "level"
// and "fields" in that order, "fields" opening with "message".
#include <qor/log_lines.hpp>

#include <qor/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace qor_log {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dimmed = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return reset;
}

// UTC wall-clock time with microseconds, e.g. 2026-12-11T03:06:59.123456Z.
std::string timestamp(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
  const auto fraction = micros - static_cast<std::int64_t>(seconds) * 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// Text values are quoted with the usual escapes. Display values stand as they
// are unless they hold a control character or bytes that are not UTF-8 (a path
// from TMPDIR may): then they are quoted too, so that the event stays on one
// line and no control sequence reaches the terminal.
std::string display_text(const Display& value) {
  return qor_text::shown(value.text);
}

std::string text_value(const Value& value) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& v) const { return qor_text::quoted(v); }
    std::string operator()(const Display& v) const { return display_text(v); }
  };
  return std::visit(Visitor{}, value);
}

nlohmann::ordered_json json_value(const Value& value) {
  struct Visitor {
    nlohmann::ordered_json operator()(bool v) const { return v; }
    nlohmann::ordered_json operator()(std::int64_t v) const { return v; }
    nlohmann::ordered_json operator()(std::uint64_t v) const { return v; }
    nlohmann::ordered_json operator()(const std::string& v) const { return v; }
    nlohmann::ordered_json operator()(const Display& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

std::string text_line(const Event& event, bool colour, const std::string& time) {
  std::string line;
  const std::string level = fmt::format("{:>5}", level_name(event.level));
  if (colour) {
    line = fmt::format("{}{}{} {}{}{} {}", dimmed, time, reset, level_colour(event.level), level, reset, event.message);
  } else {
    line = fmt::format("{} {} {}", time, level, event.message);
  }
  for (const Field& field : event.fields) {
    if (colour) {
      fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", italic, field.name, reset, dimmed, reset,
                     text_value(field.value));
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", field.name, text_value(field.value));
    }
  }
  return line;
}

std::string json_line(const Event& event, const std::string& time) {
  nlohmann::ordered_json fields;
  fields["message"] = std::string(event.message);
  for (const Field& field : event.fields) fields[std::string(field.name)] = json_value(field.value);
  nlohmann::ordered_json line;
  line["timestamp"] = time;
  line["level"] = level_name(event.level);
  line["fields"] = std::move(fields);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string format_line(const Event& event, const LineOptions& options, std::chrono::system_clock::time_point time) {
  const std::string stamp = timestamp(time);
  return options.format == LineFormat::json ? json_line(event, stamp) : text_line(event, options.colour, stamp);
}

}  // namespace qor_log
