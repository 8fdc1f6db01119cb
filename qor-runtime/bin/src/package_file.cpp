#include <qor/host_e2e/package_file.hpp>

#include <qor/host_e2e/descriptors_at_start.hpp>
#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"
#include "kernel_file_systems.hpp"
#include "ownership.hpp"
#include "temporary_file.hpp"

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// Every open of an output: never a new controlling terminal, never a link.
constexpr int open_flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// A write that found a name where it had found none: the whole write is
// decided again with what stands there now.
enum class Written { done, name_appeared };

// A name that came meanwhile is met again only a few times in a row; a name
// that keeps coming and going is a swap.
constexpr int attempts = 4;

std::unexpected<Failure> changed_failure(const fs::path& path) {
  return fail(
      fmt::format("cannot write package file {}: it was swapped for another file after it was checked; nothing was "
                  "written into it",
                  quoted_path(path)));
}

// Passes what is written on to the file and counts it.
class CountedOutput : public std::streambuf {
 public:
  explicit CountedOutput(std::streambuf& file) : file_(file) {}
  std::uint64_t count() const { return count_; }

 protected:
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
    if (traits_type::eq_int_type(file_.sputc(traits_type::to_char_type(character)), traits_type::eof())) {
      return traits_type::eof();
    }
    ++count_;
    return character;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize size) override {
    const std::streamsize passed = file_.sputn(bytes, size);
    count_ += static_cast<std::uint64_t>(passed);
    return passed;
  }
  int sync() override { return file_.pubsync(); }

 private:
  std::streambuf& file_;
  std::uint64_t count_ = 0;
};

// Where a write starts: at a descriptor's own offset, or at the start of an
// empty regular file, which must then hold exactly what was written (a file
// system may keep less and say nothing).
enum class From { offset, empty_file };

// An empty regular file written from its start holds exactly what was
// written, unless its file system kept less without a word.
Outcome<void> holds_what_was_written(std::streambuf& file, int fd, std::uint64_t written, const fs::path& path) {
  errno = 0;
  if (file.pubsync() != 0) return os_failure("write package file", path, errno != 0 ? errno : EIO);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return os_failure("write package file", path, errno);
  if (static_cast<std::uint64_t>(status.st_size) == written) return {};
  return fail(fmt::format("cannot write package file {}: it holds {} bytes after the write, not the package's {}",
                          quoted_path(path), status.st_size, written));
}

// Writes the package through the descriptor, which it closes: a failed close
// can lose written data, so it counts as a failed write.
Outcome<void> write_and_close(const PackageStreamWriter& write, int fd, const fs::path& path, From from) {
  constexpr std::size_t buffer_size = 1 << 16;
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::binary, buffer_size);
  CountedOutput counted(file);
  std::ostream output(&counted);
  auto written = write(output);
  if (written && from == From::empty_file) written = holds_what_was_written(file, fd, counted.count(), path);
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
  if (flags < 0) {
    return fail(fmt::format("cannot write package file {}: descriptor {} is not open", quoted_path(path), descriptor));
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return fail(fmt::format("cannot write package file {}: descriptor {} is not open for writing", quoted_path(path),
                            descriptor));
  }
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_failure("write package file", path, errno);
  return write_and_close(write, copy, path, From::offset);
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
  return write_and_close(write, file.release(), path, S_ISREG(opened.st_mode) ? From::empty_file : From::offset);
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

Outcome<Written> done(Outcome<void> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Written::done;
}

// The package goes into the temporary, which takes the name only when the
// whole package and its final mode are in it: the result is complete or
// absent. An unnamed file takes a missing name directly, never replacing one
// that came meanwhile; otherwise it is given a hidden name first and renamed
// over the name.
Outcome<Written> write_by_rename(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                                 TemporaryFile temporary, const fs::path& path, const PackageStreamWriter& write) {
  const int directory = place.directory.get();
  // The writer closes the descriptor it is given; the temporary keeps its own.
  FileDescriptor writers(::fcntl(temporary.file.get(), F_DUPFD_CLOEXEC, 0));
  auto written = writers.is_open() ? write_and_close(write, writers.release(), path, From::empty_file)
                                   : os_failure("create package file", path, errno);
  if (written) written = take_final_attributes(temporary.file.get(), temporary.unnamed(), replaced, path);
  if (written && temporary.unnamed() && !replaced) {
    const int error = link_temporary(temporary, directory, place.name.c_str());
    if (error == EEXIST) return Written::name_appeared;
    if (error != 0) return os_failure("write package file", path, error);
    return Written::done;
  }
  const EndingSignalsHeld held;
  if (written && temporary.unnamed()) {
    if (const int error = name_temporary(temporary, directory); error != 0) {
      return os_failure("write package file", path, error);
    }
  }
  auto ended = done(written);
  if (ended && !still_as_checked(place, replaced)) {
    ended = replaced ? Outcome<Written>(changed_failure(path)) : Written::name_appeared;
  }
  if (ended == Written::done && ::renameat(directory, temporary.name.c_str(), directory, place.name.c_str()) != 0) {
    ended = os_failure("write package file", path, errno);
  }
  if (ended != Written::done && !temporary.unnamed()) ::unlinkat(directory, temporary.name.c_str(), 0);
  return ended;
}

// A missing file, a regular file of the user's with no other link, or a second
// name of a file in a shared directory: replaced by a complete package. Where
// the directory refuses the temporary, a file of the user's is written in
// place instead.
Outcome<Written> write_replacing(const PlaceInDirectory& place, const std::optional<struct stat>& replaced,
                                 const fs::path& path, const PackageStreamWriter& write) {
  // A named temporary stands from its first instant: a run ending meanwhile
  // would leave it.
  std::optional<EndingSignalsHeld> held(std::in_place);
  auto temporary = create_temporary(place.directory.get());
  if (!temporary || temporary->unnamed()) held.reset();
  if (temporary) return write_by_rename(place, replaced, std::move(*temporary), path, write);
  const int error = temporary.error();
  if (replaced && may_replace(*replaced) && (error == EACCES || error == EPERM || error == EROFS)) {
    return done(write_in_place(place, *replaced, path, write));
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

// Passes a file or directory only where it is known not to lie on one of the
// kernel's interface file systems.
Outcome<void> not_a_kernel_interface(int descriptor, const fs::path& path) {
  const auto kernel_files = kernel_interface_file_system(descriptor);
  if (!kernel_files) return os_failure("create package file", path, kernel_files.error());
  if (!*kernel_files) return {};
  return fail(fmt::format("cannot write package file {}: it lies on {}, whose files are the kernel's interfaces, "
                          "not storage; nothing was written",
                          quoted_path(path), **kernel_files));
}

Outcome<Written> write_file(const PlaceInDirectory& place, const fs::path& path, const PackageStreamWriter& write,
                            const std::function<void()>& after_check) {
  if (auto refused = not_a_kernel_interface(place.directory.get(), path); !refused) {
    return std::unexpected(refused.error());
  }
  // What stands under the name is looked at through a descriptor that opens
  // nothing for reading or writing: a file of the kernel's may be mounted
  // onto a name in an ordinary directory, and is judged by its own file
  // system. A directory is left to fail as one.
  std::optional<struct stat> checked;
  if (const FileDescriptor entry(
          ::openat(place.directory.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      entry.is_open()) {
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0) return os_failure("create package file", path, errno);
    if (!S_ISDIR(status.st_mode)) {
      if (auto refused = not_a_kernel_interface(entry.get(), path); !refused) return std::unexpected(refused.error());
    }
    checked = status;
  } else if (errno != ENOENT) {
    return os_failure("create package file", path, errno);
  }
  struct stat directory_status {};
  if (::fstat(place.directory.get(), &directory_status) != 0) return os_failure("create package file", path, errno);
  if (after_check) after_check();

  if (checked && planted_file(*checked, directory_status)) {
    return fail(fmt::format("cannot write package file {}: it belongs to user {} in a directory others may write "
                            "(mode {:o}); it is not written",
                            quoted_path(path), checked->st_uid, directory_status.st_mode & 07777));
  }
  if (!checked || may_replace(*checked)) return write_replacing(place, checked, path, write);
  if (linked_into_shared_directory(*checked, directory_status)) {
    return write_replacing(place, checked, path, write);
  }
  // A link here appeared after its chain was followed.
  if (S_ISLNK(checked->st_mode)) return changed_failure(path);
  if (S_ISDIR(checked->st_mode)) return os_failure("create package file", path, EISDIR);
  if (!written_in_place(*checked)) {
    return fail(fmt::format("cannot create package file {}: it is a socket, not a file, a device or a FIFO",
                            quoted_path(path)));
  }
  return done(write_in_place(place, *checked, path, write));
}

}  // namespace

// A name that comes where none was, between the look and the link-in (another
// run writing the same new path), is met as if it had stood there at the
// look: the path is walked and the file decided on again.
Outcome<void> write_package_stream(const fs::path& path, const PackageStreamWriter& write,
                                   const std::function<void()>& after_check) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto target = resolve_output_path(path);
    if (!target) return std::unexpected(target.error());
    if (target->descriptor) return write_through_descriptor(*target->descriptor, path, write);
    // "dir/", "/" or "dir/..": the walk ended in a directory.
    if (target->name == "." || target->name == "..") return os_failure("create package file", path, EISDIR);
    const auto written = write_file(PlaceInDirectory{std::move(target->directory), std::move(target->name)}, path,
                                    write, attempt == 0 ? after_check : std::function<void()>());
    if (!written) return std::unexpected(written.error());
    if (*written == Written::done) return {};
  }
  return changed_failure(path);
}

}  // namespace qor_host_e2e
