/*
 * Reads whole files into memory under a size limit, and writes the package through the guarded
 * stream writer. Both reads open first and share one loop over the opened descriptor, so a failed
 * open is reported as a failure to read the file. The package write turns the package's own write
 * error into a failure of the run.
 */
#include <qor/host_e2e/files.hpp>

#include <qor/host_e2e/package_file.hpp>

#include "file_support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <ostream>

namespace qor_host_e2e {

namespace fs = std::filesystem;

namespace {

// Reads the file opened as `file`, which `path` names in messages.
Outcome<std::vector<std::uint8_t>> read_opened_file(const FileDescriptor& file, const fs::path& path,
                                                    const FileLimit& limit) {
  // An unopened descriptor means the open failed, and that open's errno is what gets reported.
  if (!file.is_open()) return os_failure("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return os_failure("read", path, errno);
    if (count == 0) return bytes;
    // The chunk is compared with the room left, limit minus the bytes held, so no sum can
    // overflow; with a limit of 100 and 90 bytes held, a chunk of 11 is refused.
    if (static_cast<std::size_t>(count) > limit.bytes - bytes.size()) {
      return fail(fmt::format("cannot read {}: it holds more than the {} bytes a {} can hold", quoted_path(path),
                              limit.bytes, limit.kind));
    }
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
}

}  // namespace

Outcome<std::vector<std::uint8_t>> read_whole_file(const fs::path& path, const FileLimit& limit) {
  return read_opened_file(FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, limit);
}

Outcome<std::vector<std::uint8_t>> read_whole_file_in(int directory, const fs::path& name, const fs::path& shown,
                                                      const FileLimit& limit) {
  return read_opened_file(FileDescriptor(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
                          shown, limit);
}

Outcome<void> write_package_file(const qor_package::Application& package, const fs::path& path) {
  return write_package_stream(path, [&](std::ostream& output) -> Outcome<void> {
    const auto written = package.write(output);
    if (!written) return fail(fmt::format("writing the package failed: {}", written.error().debug()));
    return {};
  });
}

}  // namespace qor_host_e2e
