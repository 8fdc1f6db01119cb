// The test program's one error: the text with which a run stops. Checks of
// the program's own carry their fixed texts; a failed operation of a library
// carries that library's error in its debug form.
#pragma once

#include <expected>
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

// Debug form of an operating system error: its code, its symbolic kind and
// its text, e.g. Os { code: 2, kind: ENOENT, message: "No such file or directory" }.
std::string os_error_debug(int code);

}  // namespace qor_host_e2e
