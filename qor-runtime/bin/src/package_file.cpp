#include <qor/host_e2e/package_file.hpp>

#include <qor/host_e2e/descriptors_at_start.hpp>
#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"
#include "temporary_file.hpp"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// Every open of an output: never a new controlling terminal, never a link.
constexpr int open_flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

std::unexpected<Failure> changed_failure(const fs::path& path) {
  return fail(
      fmt::format("cannot write package file {}: it was swapped for another file after it was checked; nothing was "
                  "written into it",
                  path));
}

// Writes the package through the descriptor, which it closes: a failed close
// can lose written data, so it counts as a failed write.
Outcome<void> write_and_close(const PackageStreamWriter& write, int fd, const fs::path& path) {
  constexpr std::size_t buffer_size = 1 << 16;
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::binary, buffer_size);
  std::ostream output(&file);
  const auto written = write(output);
  errno = 0;
  const bool closed = file.close() != nullptr;
  if (!written) return written;
  if (!closed) return os_failure("write package file", path, errno != 0 ? errno : EIO);
  return {};
}

// A descriptor name: the descriptor is written from where it stands, never
// truncated, and stays open for the rest of the program.
Outcome<void> write_through_descriptor(int descriptor, const fs::path& path, const PackageStreamWriter& write) {
  const int flags = open_at_start(descriptor) ? ::fcntl(descriptor, F_GETFL) : -1;
  if (flags < 0) return fail(fmt::format("cannot write package file {}: descriptor {} is not open", path, descriptor));
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return fail(fmt::format("cannot write package file {}: descriptor {} is not open for writing", path, descriptor));
  }
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_failure("write package file", path, errno);
  return write_and_close(write, copy, path);
}

// The directory a file stands in and the file's name there, pinned by a
// descriptor so that every later step looks at the same directory.
struct PlaceInDirectory {
  FileDescriptor directory;
  std::string name;
};

// A file that stands: opened without creating, checked to be the file that
// was looked at, and for a regular file emptied only then.
Outcome<void> write_in_place(const PlaceInDirectory& place, const struct stat& checked, const fs::path& path,
                             const PackageStreamWriter& write) {
  FileDescriptor file(::openat(place.directory.get(), place.name.c_str(), open_flags));
  if (file.get() < 0) return os_failure("create package file", path, errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return os_failure("create package file", path, errno);
  if (!same_file(opened, checked)) return changed_failure(path);
  if (S_ISREG(opened.st_mode) && ::ftruncate(file.get(), 0) != 0) {
    return os_failure("truncate package file", path, errno);
  }
  return write_and_close(write, file.release(), path);
}

bool may_replace(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// The replacement ends with the user's own file's mode, owner (where the
// process may set it) and group; with a second name's mode, no wider than a
// new file's; or with a new file's mode, which an unnamed file was made with.
Outcome<void> take_final_attributes(int file, bool unnamed, const std::optional<struct stat>& replaced,
                                    const fs::path& path) {
  if (!replaced && unnamed) return {};
  if (replaced && may_replace(*replaced)) {
    const bool owned = ::fchown(file, replaced->st_uid, replaced->st_gid) == 0 || errno == EPERM;
    if (owned && ::fchmod(file, replaced->st_mode & 07777) == 0) return {};
  } else if (::fchmod(file, replaced ? replaced->st_mode & new_file_mode() : new_file_mode()) == 0) {
    return {};
  }
  return os_failure("create package file", path, errno);
}

// Just before the temporary takes the name, the name must still be the file
// that was checked, or still be missing.
bool still_as_checked(const PlaceInDirectory& place, const std::optional<struct stat>& checked) {
  struct stat now {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return !checked && errno == ENOENT;
  }
  return checked && same_file(now, *checked);
}

// The package goes into the temporary, which takes the name only when the
// whole package and its final mode are in it: the result is complete or
// absent. An unnamed file takes a missing name directly, and never one that
// came meanwhile; otherwise it is given a hidden name first and renamed over
// the name.
Outcome<void> write_by_rename(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                              TemporaryFile temporary, const fs::path& path, const PackageStreamWriter& write) {
  const int directory = place.directory.get();
  // The writer closes the descriptor it is given; the temporary keeps its own.
  FileDescriptor writers(::fcntl(temporary.file.get(), F_DUPFD_CLOEXEC, 0));
  auto written = writers.is_open() ? write_and_close(write, writers.release(), path)
                                   : os_failure("create package file", path, errno);
  if (written) written = take_final_attributes(temporary.file.get(), temporary.unnamed(), replaced, path);
  if (written && temporary.unnamed() && !replaced) {
    const int error = link_temporary(temporary, directory, place.name.c_str());
    if (error == EEXIST) return changed_failure(path);
    if (error != 0) return os_failure("write package file", path, error);
    return {};
  }
  const EndingSignalsHeld held;
  if (written && temporary.unnamed()) {
    if (const int error = name_temporary(temporary, directory); error != 0) {
      return os_failure("write package file", path, error);
    }
  }
  if (written && !still_as_checked(place, replaced)) written = changed_failure(path);
  if (written && ::renameat(directory, temporary.name.c_str(), directory, place.name.c_str()) != 0) {
    written = os_failure("write package file", path, errno);
  }
  if (!written && !temporary.unnamed()) ::unlinkat(directory, temporary.name.c_str(), 0);
  return written;
}

// A missing file, a regular file of the user's with no other link, or a second
// name of a file in a shared directory: replaced by a complete package. Where
// the directory refuses the temporary, a file of the user's is written in
// place instead.
Outcome<void> write_replacing(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                              const fs::path& path, const PackageStreamWriter& write) {
  // A named temporary stands from its first instant: a run ending meanwhile
  // would leave it.
  std::optional<EndingSignalsHeld> held(std::in_place);
  auto temporary = create_temporary(place.directory.get());
  if (!temporary || temporary->unnamed()) held.reset();
  if (temporary) return write_by_rename(place, replaced, std::move(*temporary), path, write);
  const int error = temporary.error();
  if (replaced && may_replace(*replaced) && (error == EACCES || error == EPERM || error == EROFS)) {
    return write_in_place(place, *replaced, path, write);
  }
  return os_failure("create package file", path, error);
}

// Anyone may have linked any file of the same file system into a sticky
// directory that everyone may write, so a second link there says nothing about
// whose name it is: such a name gets a new file, and the linked file is left
// alone.
bool linked_into_shared_directory(const struct stat& status, const struct stat& directory) {
  return S_ISREG(status.st_mode) && status.st_nlink >= 2 && shared_directory(directory);
}

bool written_in_place(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode);
}

Outcome<void> write_file(const PlaceInDirectory& place, const fs::path& path, const PackageStreamWriter& write,
                         const std::function<void()>& after_check) {
  std::optional<struct stat> checked;
  struct stat status {};
  if (::fstatat(place.directory.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    checked = status;
  } else if (errno != ENOENT) {
    return os_failure("create package file", path, errno);
  }
  struct stat directory_status {};
  if (::fstat(place.directory.get(), &directory_status) != 0) return os_failure("create package file", path, errno);
  if (after_check) after_check();

  if (checked && planted_by_another_user(*checked, directory_status)) {
    return fail(fmt::format("cannot write package file {}: it belongs to user {} in a directory others may write "
                            "(mode {:o}); it is not written",
                            path, checked->st_uid, directory_status.st_mode & 07777));
  }
  if (!checked || may_replace(*checked)) return write_replacing(place, checked, path, write);
  if (linked_into_shared_directory(*checked, directory_status)) {
    return write_replacing(place, checked, path, write);
  }
  // A link here appeared after its chain was followed.
  if (S_ISLNK(checked->st_mode)) return changed_failure(path);
  if (S_ISDIR(checked->st_mode)) return os_failure("create package file", path, EISDIR);
  if (!written_in_place(*checked)) {
    return fail(fmt::format("cannot create package file {}: it is a socket, not a file, a device or a FIFO", path));
  }
  return write_in_place(place, *checked, path, write);
}

}  // namespace

Outcome<void> write_package_stream(const fs::path& path, const PackageStreamWriter& write,
                                   const std::function<void()>& after_check) {
  auto target = resolve_output_path(path);
  if (!target) return std::unexpected(target.error());
  if (target->descriptor) return write_through_descriptor(*target->descriptor, path, write);
  // "dir/", "/" or "dir/..": the walk ended in a directory.
  if (target->name == "." || target->name == "..") return os_failure("create package file", path, EISDIR);
  return write_file(PlaceInDirectory{std::move(target->directory), std::move(target->name)}, path, write, after_check);
}

}  // namespace qor_host_e2e
