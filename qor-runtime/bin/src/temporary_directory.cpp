#include <qor/host_e2e/temporary_directory.hpp>

#include "file_support.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// The kernel gives up on a path after 40 links; so does the walk.
constexpr int max_links = 40;

bool writable_by_others(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool is_sticky(const struct stat& status) { return (status.st_mode & S_ISVTX) != 0; }

// Why a directory on the way may not lead to the work directory; empty when it may.
std::string unsafe_directory_reason(const struct stat& status) {
  if (status.st_uid != ::geteuid() && status.st_uid != 0) return fmt::format("belongs to user {}", status.st_uid);
  if (writable_by_others(status) && !is_sticky(status)) {
    return fmt::format("may be written by others and is not sticky (mode {:o})", status.st_mode & 07777);
  }
  return {};
}

// Why a link in `directory` may not be followed; empty when it may.
std::string unsafe_link_reason(const struct stat& link, const struct stat& directory) {
  const bool shared = writable_by_others(directory) && is_sticky(directory);
  if (!shared || link.st_uid == ::geteuid() || link.st_uid == directory.st_uid) return {};
  return fmt::format("is a symbolic link of user {} in a shared sticky directory", link.st_uid);
}

std::unexpected<Failure> cannot_create_temporary(const fs::path& setting, int code) {
  return os_failure("create the temporary directory", setting, code);
}

// One walk from the root to the temporary directory. The current directory
// is held open, so each step looks up one name in a directory already
// checked, and what is checked is what was opened.
class Walk {
 public:
  explicit Walk(const fs::path& setting) : setting_(setting) {}

  Outcome<TemporaryDirectory> run(const fs::path& absolute) {
    if (auto root = enter_root(); !root) return std::unexpected(root.error());
    queue(absolute);
    while (!pending_.empty()) {
      const std::string name = std::move(pending_.front());
      pending_.pop_front();
      if (auto stepped = step(name); !stepped) return std::unexpected(stepped.error());
    }
    return std::move(current_);
  }

 private:
  std::unexpected<Failure> cannot_create(int code) const { return cannot_create_temporary(setting_, code); }

  std::unexpected<Failure> not_safe(const fs::path& where, const std::string& reason) const {
    return fail(fmt::format("temporary directory {} is not safe: {} {}; set TMPDIR elsewhere", setting_, where,
                            reason));
  }

  // Puts the names of `path` in front of those still to walk.
  void queue(const fs::path& path) {
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) {
      if (!part.empty() && part != ".") names.push_back(part.string());
    }
    pending_.insert(pending_.begin(), names.begin(), names.end());
  }

  // The directory `name` in `at`, never through a link.
  Outcome<FileDescriptor> open_directory(int at, const char* name) const {
    FileDescriptor directory(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.is_open()) return cannot_create(errno);
    return directory;
  }

  Outcome<void> enter_root() { return enter(open_directory(AT_FDCWD, "/"), "/"); }

  // The opened directory becomes the current one when it passes the rule.
  Outcome<void> enter(Outcome<FileDescriptor> directory, fs::path path) {
    if (!directory) return std::unexpected(directory.error());
    struct stat status {};
    if (::fstat(directory->get(), &status) != 0) return cannot_create(errno);
    if (const std::string reason = unsafe_directory_reason(status); !reason.empty()) return not_safe(path, reason);
    current_ = {std::move(path), std::move(*directory)};
    current_status_ = status;
    return {};
  }

  Outcome<void> step(const std::string& name) {
    if (name == "..") return enter(open_directory(current_.descriptor.get(), ".."), current_.path.parent_path());
    struct stat status {};
    if (::fstatat(current_.descriptor.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return cannot_create(errno);
      // Whoever made it, this run or another just now, it is looked at again.
      if (::mkdirat(current_.descriptor.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return cannot_create(errno);
      }
      pending_.push_front(name);
      return {};
    }
    if (S_ISLNK(status.st_mode)) return follow(name, status);
    if (!S_ISDIR(status.st_mode)) return cannot_create(ENOTDIR);
    return enter(open_directory(current_.descriptor.get(), name.c_str()), current_.path / name);
  }

  Outcome<void> follow(const std::string& name, const struct stat& link) {
    if (const std::string reason = unsafe_link_reason(link, current_status_); !reason.empty()) {
      return not_safe(current_.path / name, reason);
    }
    if (++links_ > max_links) return cannot_create(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(current_.descriptor.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return cannot_create(errno);
    if (static_cast<std::size_t>(length) == target.size()) return cannot_create(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    queue(target);
    if (fs::path(target).is_absolute()) return enter_root();
    return {};
  }

  const fs::path& setting_;
  TemporaryDirectory current_;
  struct stat current_status_ {};
  std::deque<std::string> pending_;
  int links_ = 0;
};

}  // namespace

fs::path system_temporary_directory() {
  const char* setting = std::getenv("TMPDIR");
  return setting != nullptr && *setting != '\0' ? fs::path(setting) : fs::path("/tmp");
}

Outcome<TemporaryDirectory> open_temporary_directory(const fs::path& setting) {
  std::error_code error;
  const fs::path absolute = fs::absolute(setting, error);
  if (error) return cannot_create_temporary(setting, error.value());
  return Walk(setting).run(absolute);
}

}  // namespace qor_host_e2e
