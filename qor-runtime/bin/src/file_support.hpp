// What the program's file code shares: the failure that names the file and
// keeps the operating system's error, and telling whether two looks met the
// same file.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <sys/stat.h>

namespace qor_host_e2e {

// "cannot {action} {path}: Os { ... }"
inline std::unexpected<Failure> os_failure(std::string_view action, const std::filesystem::path& path, int code) {
  return fail(fmt::format("cannot {} {}: {}", action, quoted_path(path), os_error_debug(code)));
}

// The same file, and of the same kind, as far as two stat results can tell.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace qor_host_e2e
