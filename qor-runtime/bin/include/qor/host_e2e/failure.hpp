// The test program's one error: the text with which a run stops. Checks of
// the program's own carry their fixed texts; a failed operation of a library
// carries that library's error in its debug form.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qor_host_e2e {

struct Failure {
  std::string message;

  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// A failure as an unexpected result, for `return fail(...)`.
inline std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

// A path as messages show it: in double quotes, with a control character
// escaped by its code point (\u{9b}) and a byte that is not UTF-8 by its
// value (\x9b), as log lines show it.
std::string quoted_path(const std::filesystem::path& path);

// Debug form of an operating system error: its code, its symbolic kind and
// its text, e.g. Os { code: 2, kind: ENOENT, message: "No such file or directory" }.
std::string os_error_debug(int code);

}  // namespace qor_host_e2e
