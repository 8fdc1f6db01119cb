// The structured event layer every library reports through: an event has a
// level, a target (the emitting library, e.g. "qor_exchange"), a message and
// named fields. Events go to the one process-wide subscriber; until one is
// installed every event is dropped. Callers use the QOR_LOG_* macros, which
// build no field unless the event would be written.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qor_log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A value printed as plain text rather than as a quoted string (for summaries
// and paths that are meant to be read as they are). Text lines still quote one
// that holds a control character or bytes that are not UTF-8.
struct Display {
  std::string text;
};

// Numbers and booleans keep their kind so that JSON lines can write them as
// JSON numbers and booleans.
using Value = std::variant<bool, std::int64_t, std::uint64_t, std::string, Display>;

struct Field {
  std::string_view name;
  Value value;

  template <class T>
  Field(std::string_view field_name, T&& field_value)
      : name(field_name), value(to_value(std::forward<T>(field_value))) {}

 private:
  template <class T>
  static Value to_value(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      return v;
    } else if constexpr (std::signed_integral<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::same_as<U, Display>) {
      return std::forward<T>(v);
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide subscriber. A second installation is refused
// (returns false) and the first subscriber stays.
bool install(std::unique_ptr<Subscriber> subscriber);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes the event when it is enabled.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

const char* level_name(Level level);

}  // namespace qor_log

#define QOR_LOG(level, target, message, ...)                                    \
  do {                                                                          \
    if (::qor_log::enabled(level, target)) {                                    \
      ::qor_log::emit(level, target, message, {__VA_ARGS__});                   \
    }                                                                           \
  } while (false)

#define QOR_LOG_TRACE(target, message, ...) \
  QOR_LOG(::qor_log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_LOG_DEBUG(target, message, ...) \
  QOR_LOG(::qor_log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QOR_LOG_INFO(target, message, ...) \
  QOR_LOG(::qor_log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
