#include <qor/host_e2e/files.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace qor_host_e2e {
namespace {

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
  // Closes now and reports the result (a failed close can lose written data).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::unexpected<Failure> os_failure(const char* action, const std::filesystem::path& path, int code) {
  return fail(fmt::format("cannot {} {}: {}", action, path, os_error_debug(code)));
}

}  // namespace

Outcome<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_failure("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return os_failure("read", path, errno);
    if (count == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
}

Outcome<void> write_package_file(const qor_package::Application& package, const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return os_failure("create package file", path, errno);
  std::ostringstream encoded;
  if (const auto written = package.write(encoded); !written) {
    return fail(fmt::format("writing the package failed: {}", written.error().debug()));
  }
  const std::string bytes = std::move(encoded).str();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return os_failure("write package file", path, errno);
    done += static_cast<std::size_t>(count);
  }
  if (file.close() != 0) return os_failure("write package file", path, errno);
  return {};
}

}  // namespace qor_host_e2e
