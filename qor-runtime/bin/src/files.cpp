#include <qor/host_e2e/files.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<Failure> os_failure(const char* action, const fs::path& path, int code) {
  return fail(fmt::format("cannot {} {}: {}", action, path, os_error_debug(code)));
}

// Writes the package through the descriptor, which it closes: a failed close
// can lose written data, so it counts as a failed write.
Outcome<void> write_and_close(const qor_package::Application& package, int fd, const fs::path& path) {
  constexpr std::size_t buffer_size = 1 << 16;
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::binary, buffer_size);
  std::ostream output(&file);
  const auto written = package.write(output);
  errno = 0;
  const bool closed = file.close() != nullptr;
  if (!written) return fail(fmt::format("writing the package failed: {}", written.error().debug()));
  if (!closed) return os_failure("write package file", path, errno != 0 ? errno : EIO);
  return {};
}

// A device node, a FIFO or anything else that is not a regular file: written
// as it stands, never created or truncated.
Outcome<void> write_in_place(const qor_package::Application& package, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_failure("create package file", path, errno);
  return write_and_close(package, fd, path);
}

// A new file beside `path` under a name nobody else can have prepared, with
// the permissions a newly created file gets.
Outcome<std::pair<int, fs::path>> create_temporary_beside(const fs::path& path) {
  std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return os_failure("create package file", path, errno);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return os_failure("create package file", path, error);
  }
  return std::pair{fd, fs::path(std::move(name))};
}

Outcome<void> write_by_rename(const qor_package::Application& package, const fs::path& path) {
  auto temporary = create_temporary_beside(path);
  if (!temporary) return std::unexpected(temporary.error());
  const auto& [fd, name] = *temporary;
  auto written = write_and_close(package, fd, path);
  if (written && ::rename(name.c_str(), path.c_str()) != 0) written = os_failure("write package file", path, errno);
  if (!written) ::unlink(name.c_str());
  return written;
}

}  // namespace

Outcome<std::vector<std::uint8_t>> read_whole_file(const fs::path& path, const FileLimit& limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_failure("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return os_failure("read", path, errno);
    if (count == 0) return bytes;
    if (static_cast<std::size_t>(count) > limit.bytes - bytes.size()) {
      return fail(fmt::format("cannot read {}: it holds more than the {} bytes a {} can hold", path, limit.bytes,
                              limit.kind));
    }
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
}

Outcome<void> write_package_file(const qor_package::Application& package, const fs::path& path) {
  struct stat status {};
  const bool stands_but_not_regular = ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
  if (stands_but_not_regular || !path.has_filename()) return write_in_place(package, path);
  return write_by_rename(package, path);
}

}  // namespace qor_host_e2e
