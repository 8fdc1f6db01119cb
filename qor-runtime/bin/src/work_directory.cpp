#include <qor/host_e2e/work_directory.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// Why an existing path may not serve as the work directory; empty when it may.
std::string unsafe_reason(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "it is not a directory";
  if (status.st_uid != ::geteuid()) return fmt::format("it belongs to user {}", status.st_uid);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("others may write into it (mode {:o})", status.st_mode & 07777);
  }
  return {};
}

}  // namespace

fs::path system_temporary_directory() {
  const char* setting = std::getenv("TMPDIR");
  return setting != nullptr && *setting != '\0' ? fs::path(setting) : fs::path("/tmp");
}

Outcome<fs::path> create_work_directory(const fs::path& temporary, pid_t pid) {
  std::error_code error;
  fs::create_directories(temporary, error);
  if (error) {
    return fail(fmt::format("cannot create the temporary directory {}: {}", temporary, os_error_debug(error.value())));
  }
  const fs::path work = temporary / fmt::format("qor-stack-host-e2e-{}", pid);
  if (::mkdir(work.c_str(), 0700) == 0) return work;
  if (errno != EEXIST) return fail(fmt::format("cannot create work directory {}: {}", work, os_error_debug(errno)));

  struct stat status {};
  if (::lstat(work.c_str(), &status) != 0) {
    return fail(fmt::format("cannot inspect work directory {}: {}", work, os_error_debug(errno)));
  }
  if (const std::string reason = unsafe_reason(status); !reason.empty()) {
    return fail(fmt::format("work directory {} already exists and {}; remove it or set TMPDIR elsewhere", work,
                            reason));
  }
  return work;
}

}  // namespace qor_host_e2e
