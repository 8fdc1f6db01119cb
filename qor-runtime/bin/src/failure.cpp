/*
 * Builds the text of failure messages: a path quoted as text, and an operating-system error code
 * spelled out with its number, name and message.
 */
#include <qor/host_e2e/failure.hpp>
#include <qor/text.hpp>

#include <fmt/format.h>

#include <cstring>

namespace qor_host_e2e {

std::string quoted_path(const std::filesystem::path& path) { return qor_text::quoted(path.native()); }

std::string os_error_debug(int code) {
  // A code with no known name prints the kind Unknown.
  const char* kind = strerrorname_np(code);
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind != nullptr ? kind : "Unknown",
                     qor_text::quoted(std::strerror(code)));
}

}  // namespace qor_host_e2e
