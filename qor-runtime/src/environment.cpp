/*
 * Reads environment variables: environment_text gives a value only when it is set and valid UTF-8,
 * while environment_has tests presence alone, so an empty or non-UTF-8 value still counts.
 */
#include <qor/runtime/environment.hpp>

#include <qor/text.hpp>

#include <cstdlib>

namespace qor_runtime {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !qor_text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool environment_has(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace qor_runtime
