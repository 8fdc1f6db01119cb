#include "callers_directory.hpp"

#include "system_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace qor_elf {
namespace {

std::filesystem::path descriptor_path(int descriptor) { return fmt::format("/proc/self/fd/{}", descriptor); }

// Whether /proc/self/fd/N leads to the directory open at N: without /proc
// (a sandbox that has none) nothing can reach it.
bool reachable_through_proc(int directory) {
  struct stat held {}, reached {};
  return ::fstat(directory, &held) == 0 && ::stat(descriptor_path(directory).c_str(), &reached) == 0 &&
         held.st_dev == reached.st_dev && held.st_ino == reached.st_ino;
}

}  // namespace

ElfResult<std::filesystem::path> CallersDirectory::reach(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  if (!directory_.is_open()) {
    OwnedDescriptor opened(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.is_open()) return system_error(errno);
    // Its name would be a path that a rename above it can send elsewhere.
    if (!reachable_through_proc(opened.get())) {
      return std::unexpected(ElfError::tool(fmt::format(
          "{} is relative to the current directory, which the tools can reach only through /proc: name it by an "
          "absolute path",
          path.string())));
    }
    directory_.reset(opened.release());
  }
  return descriptor_path(directory_.get()) / path;
}

std::optional<int> CallersDirectory::descriptor() const {
  if (!directory_.is_open()) return std::nullopt;
  return directory_.get();
}

}  // namespace qor_elf
