// The line writer behind the process-wide subscriber: a directive filter over
// levels and targets, and events written to standard output as one text or
// JSON line each. The runtime's logging set-up chooses the options from the
// environment; everything here takes them as arguments.
#pragma once

#include <qor/log.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor_log {

// A directive list in the form the filter variable takes: comma-separated
// items, each a level ("debug") that applies to every target or
// "target=level" for one target. Level names: trace, debug, info, warn, err
// (or error), critical, off. Targets without a directive print nothing unless a
// bare level is given, so an empty list enables no event at all.
class Filter {
 public:
  // nullopt when any item is malformed or names an unknown level.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();

  bool enables(Level level, std::string_view target) const;

 private:
  // Lowest level printed, or nullopt for none.
  using Threshold = std::optional<Level>;
  Threshold default_threshold_;
  std::map<std::string, Threshold, std::less<>> target_thresholds_;
};

enum class LineFormat { text, json };

struct LineOptions {
  Filter filter = Filter::info();
  LineFormat format = LineFormat::text;
  bool colour = true;  // text lines only; JSON lines never carry colour codes
};

// One event as the line it is written as, without the line break.
std::string format_line(const Event& event, const LineOptions& options,
                        std::chrono::system_clock::time_point time);

// A subscriber writing each enabled event as one line to standard output.
std::unique_ptr<Subscriber> make_line_subscriber(LineOptions options);

}  // namespace qor_log
