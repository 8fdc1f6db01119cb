// Where a tool's standard output goes. The output directory may be writable
// by others, so whatever already stands at the output path is never trusted:
// a symlink is not followed (its target keeps its bytes), a regular file is
// not emptied in place (another hard link to it keeps its bytes); the name is
// unlinked and a new file created exclusively, once, so a name re-planted in
// between fails the run instead of being written through. Device nodes and
// FIFOs are the exception: a caller that names one wants its output there,
// and replacing one with a regular file would break it for everyone else.
#include "tool_output.hpp"

#include "system_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor_elf {
namespace {

constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

bool is_device_or_fifo(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

ElfResult<int> create_exclusively(int directory, const std::filesystem::path& path) {
  const int output = openat(directory, path.c_str(), create_flags, 0666);
  if (output < 0) return system_error(errno);
  return output;
}

// Opens a device node or FIFO as it stands. The name may have been swapped
// since it was looked at, so what was opened is checked again: anything else
// is refused rather than written into.
ElfResult<int> open_existing_stream(int directory, const std::filesystem::path& path) {
  const int output = openat(directory, path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (output < 0) return system_error(errno);
  struct stat opened {};
  if (fstat(output, &opened) != 0 || !is_device_or_fifo(opened.st_mode)) {
    close(output);
    return system_error(EEXIST);
  }
  return output;
}

}  // namespace

ElfResult<int> open_tool_output(int directory, const std::filesystem::path& path) {
  auto created = create_exclusively(directory, path);
  if (created || created.error().io_source()->value() != EEXIST) return created;

  struct stat standing {};
  if (fstatat(directory, path.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (is_device_or_fifo(standing.st_mode)) return open_existing_stream(directory, path);
    if (S_ISDIR(standing.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(standing.st_mode) && !S_ISLNK(standing.st_mode)) return system_error(EEXIST);
    if (unlinkat(directory, path.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
  } else if (errno != ENOENT) {
    return system_error(errno);
  }
  return create_exclusively(directory, path);
}

}  // namespace qor_elf
