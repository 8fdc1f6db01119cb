// What the program's file code shares: the failure that names the file and
// keeps the operating system's error.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <filesystem>

namespace qor_host_e2e {

// "cannot {action} {path}: Os { ... }"
inline std::unexpected<Failure> os_failure(const char* action, const std::filesystem::path& path, int code) {
  return fail(fmt::format("cannot {} {}: {}", action, path, os_error_debug(code)));
}

}  // namespace qor_host_e2e
