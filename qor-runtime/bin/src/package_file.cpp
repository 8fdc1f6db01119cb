#include <qor/host_e2e/package_file.hpp>

#include <qor/host_e2e/descriptors_at_start.hpp>
#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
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

// A fresh file in the directory under a short random name, so that any name
// the target may have still leaves room for it; the umask applies to it.
// Fails with the system's error code.
std::expected<std::pair<FileDescriptor, std::string>, int> create_temporary(int directory) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".qorpkg-";
    for (int i = 0; i < 8; ++i) name += letters[pick(random)];
    const int fd = ::openat(directory, name.c_str(), open_flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return std::pair{FileDescriptor(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The file goes to a temporary beside it, which is renamed over the name only
// when the whole package is in it: the result is complete or absent. A file
// being replaced passes on its permission bits, and its owner and group where
// the process may set them.
Outcome<void> write_by_rename(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                              FileDescriptor temporary_file, const std::string& temporary, const fs::path& path,
                              const PackageStreamWriter& write) {
  const int directory = place.directory.get();
  const auto remove_temporary = [&] { ::unlinkat(directory, temporary.c_str(), 0); };
  if (replaced) {
    const bool owned = ::fchown(temporary_file.get(), replaced->st_uid, replaced->st_gid) == 0 || errno == EPERM;
    if (!owned || ::fchmod(temporary_file.get(), replaced->st_mode & 07777) != 0) {
      const int error = errno;
      remove_temporary();
      return os_failure("create package file", path, error);
    }
  }
  auto written = write_and_close(write, temporary_file.release(), path);
  if (written && replaced) {
    struct stat now {};
    const bool unchanged =
        ::fstatat(directory, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, *replaced);
    if (!unchanged) written = changed_failure(path);
  }
  if (written && ::renameat(directory, temporary.c_str(), directory, place.name.c_str()) != 0) {
    written = os_failure("write package file", path, errno);
  }
  if (!written) remove_temporary();
  return written;
}

// A missing file, or a regular file of the user's with no other link: replaced
// by a complete package. Where the directory refuses the temporary, a file
// that stands is written in place instead.
Outcome<void> write_replacing(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                              const fs::path& path, const PackageStreamWriter& write) {
  auto temporary = create_temporary(place.directory.get());
  if (temporary) {
    auto& [file, name] = *temporary;
    return write_by_rename(place, replaced, std::move(file), name, path, write);
  }
  const int error = temporary.error();
  if (replaced && (error == EACCES || error == EPERM || error == EROFS)) {
    return write_in_place(place, *replaced, path, write);
  }
  return os_failure("create package file", path, error);
}

bool may_replace(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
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

Outcome<void> write_file(const fs::path& file, const fs::path& path, const PackageStreamWriter& write,
                         const std::function<void()>& after_check) {
  if (!file.has_filename()) {
    // "dir/" or "": a directory or nothing, as the system reports it.
    struct stat status {};
    return os_failure("create package file", path, ::stat(file.c_str(), &status) == 0 ? EISDIR : errno);
  }
  const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  PlaceInDirectory place{FileDescriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                         file.filename().string()};
  if (place.directory.get() < 0) return os_failure("create package file", path, errno);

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
    return write_replacing(place, std::nullopt, path, write);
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
  const auto target = resolve_output_path(path);
  if (!target) return std::unexpected(target.error());
  if (target->descriptor) return write_through_descriptor(*target->descriptor, path, write);
  return write_file(target->file, path, write, after_check);
}

}  // namespace qor_host_e2e
