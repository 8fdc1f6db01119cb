#include <qor/host_e2e/temporary_directory.hpp>
#include <qor/host_e2e/work_directory.hpp>

#include "file_support.hpp"
#include "owner_bits.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// What an entry that is not a directory is, as a refusal names it.
std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  return "a file";
}

// Why an existing path may not serve as the work directory, and what the
// user can do about it; empty when it may serve. Another user's entry (a
// reused pid in a shared directory) is not the user's to remove.
std::string refusal(const struct stat& status) {
  if (status.st_uid != ::geteuid()) {
    const std::string whose = S_ISDIR(status.st_mode)
                                  ? fmt::format("belongs to user {}", status.st_uid)
                                  : fmt::format("is {} of user {}", kind_of(status.st_mode), status.st_uid);
    return whose + "; set TMPDIR to a directory of your own";
  }
  std::string reason;
  if (S_ISLNK(status.st_mode)) {
    reason = "it is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    reason = "it is not a directory";
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = fmt::format("others may write into it (mode {:o})", status.st_mode & 07777);
  } else {
    return {};
  }
  return reason + "; remove it or set TMPDIR elsewhere";
}

// What one attempt to claim the directory came to.
enum class Claim { held, removed_meanwhile };

class WorkDirectoryClaim {
 public:
  WorkDirectoryClaim(TemporaryDirectory temporary, pid_t pid)
      : temporary_(std::move(temporary)),
        name_(fmt::format("qor-stack-host-e2e-{}", pid)),
        path_(temporary_.path / name_) {}

  Outcome<WorkDirectory> claim() {
    while (true) {
      auto attempt = attempt_claim();
      if (!attempt) return std::unexpected(attempt.error());
      if (*attempt == Claim::held) {
        return WorkDirectory(path_, std::move(temporary_.descriptor), name_, std::move(lock_));
      }
    }
  }

 private:
  std::unexpected<Failure> os_failure(std::string_view action, int code) const {
    return qor_host_e2e::os_failure(fmt::format("{} work directory", action), path_, code);
  }

  std::unexpected<Failure> already_exists(const std::string& refusal) const {
    return fail(fmt::format("work directory {} already exists and {}", quoted_path(path_), refusal));
  }

  int temporary() const { return temporary_.descriptor.get(); }

  // Creates the directory unless it stands, opens whatever stands there
  // without following a link, checks what was opened and locks it. Whoever
  // locks first wins, whether it created the directory or found it.
  Outcome<Claim> attempt_claim() {
    const bool created = [&] {
      const OwnerBitsKept owner_bits;
      return ::mkdirat(temporary(), name_.c_str(), 0700) == 0;
    }();
    if (!created && errno != EEXIST) return os_failure("create", errno);
    FileDescriptor directory(::openat(temporary(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.is_open()) return refusal_of_unopened(errno);
    lock_ = std::move(directory);
    struct stat opened {};
    if (::fstat(lock_.get(), &opened) != 0) return os_failure("inspect", errno);
    if (const std::string refused = refusal(opened); !refused.empty()) return already_exists(refused);
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return fail(fmt::format("work directory {} is in use by another run", quoted_path(path_)));
      }
      return os_failure("lock", errno);
    }
    return still_named(opened) ? Claim::held : Claim::removed_meanwhile;
  }

  // The open failed: the path is gone (look again), is something the run may
  // not use (say what), or cannot be opened.
  Outcome<Claim> refusal_of_unopened(int open_error) const {
    struct stat status {};
    if (::fstatat(temporary(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Claim::removed_meanwhile;
      return os_failure("inspect", errno);
    }
    if (const std::string refused = refusal(status); !refused.empty()) return already_exists(refused);
    return os_failure("open", open_error);
  }

  // A finishing run removes its directory before it lets go of the lock, so
  // a lock taken just after that is on a directory nothing names any more:
  // the locked directory must still be there, by its name.
  bool still_named(const struct stat& opened) const {
    struct stat now {};
    if (::fstat(lock_.get(), &now) != 0 || now.st_nlink == 0) return false;
    return ::fstatat(temporary(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened);
  }

  TemporaryDirectory temporary_;
  std::string name_;
  fs::path path_;
  FileDescriptor lock_;
};

// Empties the directory open at `directory`, subdirectories included. Every
// step is relative to a descriptor and a link is removed, never followed, so
// nothing outside the directory is reached, whatever its entries have become.
void remove_contents(int directory) {
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only a directory refuses to be unlinked with EISDIR.
    if (::unlinkat(listed, entry->d_name, 0) == 0 || errno != EISDIR) continue;
    const FileDescriptor subdirectory(
        ::openat(listed, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (subdirectory.is_open()) remove_contents(subdirectory.get());
    ::unlinkat(listed, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(entries);
}

}  // namespace

void WorkDirectory::remove() const {
  remove_contents(lock_.get());
  // The held directory cannot go away while it is open, so no other directory
  // can have its device and inode number meanwhile.
  struct stat held {}, named {};
  if (::fstat(lock_.get(), &held) != 0) return;
  if (::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, held)) return;
  ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

Outcome<WorkDirectory> claim_work_directory(const fs::path& temporary, pid_t pid) {
  auto opened = open_temporary_directory(temporary);
  if (!opened) return std::unexpected(opened.error());
  return WorkDirectoryClaim(std::move(*opened), pid).claim();
}

}  // namespace qor_host_e2e
