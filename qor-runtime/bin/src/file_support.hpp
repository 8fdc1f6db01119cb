// What the program's file code shares: a descriptor closed on every path and
// the failure that names the file and keeps the operating system's error.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <filesystem>
#include <unistd.h>
#include <utility>

namespace qor_host_e2e {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

  int get() const { return fd_; }
  // Hands the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "cannot {action} {path}: Os { ... }"
inline std::unexpected<Failure> os_failure(const char* action, const std::filesystem::path& path, int code) {
  return fail(fmt::format("cannot {} {}: {}", action, path, os_error_debug(code)));
}

}  // namespace qor_host_e2e
