// Source text and command-line arguments as the error lines show them. A
// line of the source or an argument may hold anything (control characters
// that would drive the terminal, a token of megabytes), so what is echoed is
// escaped and cut to a recognisable head that says how long the whole was.
#pragma once

#include <string>
#include <string_view>

namespace qor_platform_sdk {

// In single quotes with the usual escapes (\' \\ \n \r \t, any other byte
// outside printable ASCII as \xHH): 'frob', or 'xxxx...' (100000 bytes).
std::string quoted_token(std::string_view token);

// Unquoted, for names that the messages show bare (sections, numbers as
// written): .data, or ssss... (100000 bytes).
std::string shown_name(std::string_view name);

// A path as the messages show it: as it is, unless it holds a control
// character or bytes that are not UTF-8; then whole, in single quotes with
// the escapes of quoted_token, so one error stays one line: '/tmp/a\nb.S'.
std::string shown_path(std::string_view path);

}  // namespace qor_platform_sdk
