// Reading settings from the environment, the only place configuration comes
// from. A variable whose bytes are not valid UTF-8 counts as absent.
#pragma once

#include <optional>
#include <string>

namespace qor_runtime {

// The variable's value, or nullopt when it is absent or not valid UTF-8.
std::optional<std::string> environment_text(const char* name);

// Whether the variable is present at all, whatever its value (switches).
bool environment_has(const char* name);

}  // namespace qor_runtime
