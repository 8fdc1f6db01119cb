/*
 * Routes every event through one process-wide subscriber: install accepts only the first non-null
 * subscriber and refuses all later ones, and until one is installed enabled is false and emit
 * drops every event.
 */
#include <qor/log.hpp>

namespace qor_log {
namespace {

// The one piece of process-wide state: the installed subscriber.
std::unique_ptr<Subscriber>& installed() {
  static std::unique_ptr<Subscriber> subscriber;
  return subscriber;
}

}  // namespace

bool install(std::unique_ptr<Subscriber> subscriber) {
  if (installed() || !subscriber) return false;
  installed() = std::move(subscriber);
  return true;
}

bool enabled(Level level, std::string_view target) {
  const auto& subscriber = installed();
  return subscriber && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const auto& subscriber = installed();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  // The span borrows the caller's field list, so a subscriber that keeps an event past this call
  // must copy its fields.
  subscriber->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

const char* level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the five enumerators.
  return "INFO";
}

}  // namespace qor_log
