// KernelArtifact::inspect: the object file is read back with a bound, since
// the path may name anything (an endless device, a huge file), and then
// checked like an object held in memory.
#include <qor/elf/toolchain.hpp>

#include "object_file.hpp"
#include "system_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace qor_elf {
namespace {

// Reads the file open at `descriptor`, which it takes over; `path` names it
// in messages.
ElfResult<std::vector<std::uint8_t>> read_object_file(int descriptor, const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(descriptor, "rb"), std::fclose);
  if (!file) {
    const int error = errno;
    ::close(descriptor);
    return system_error(error);
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  // One byte past the bound is enough to know the file is too large.
  while (bytes.size() <= max_object_file_size) {
    const std::size_t wanted = std::min(sizeof chunk, max_object_file_size + 1 - bytes.size());
    const std::size_t count = std::fread(chunk, 1, wanted, file.get());
    if (count == 0) break;
    try {
      bytes.insert(bytes.end(), chunk, chunk + count);
    } catch (const std::bad_alloc&) {
      return link_error(
          fmt::format("out of memory while reading kernel object {} beyond {} bytes", path.string(), bytes.size()));
    }
  }
  if (std::ferror(file.get())) return system_error(errno);
  if (bytes.size() > max_object_file_size) {
    return link_error(
        fmt::format("kernel object {} is larger than the limit of {} bytes", path.string(), max_object_file_size));
  }
  return bytes;
}

// Summarises the file open at `descriptor`, or fails with the open's error.
ElfResult<ObjectSummary> summarise_opened(int descriptor, const std::filesystem::path& path) {
  if (descriptor < 0) return system_error(errno);
  auto bytes = read_object_file(descriptor, path);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace

ElfResult<ObjectSummary> KernelArtifact::inspect() const {
  return summarise_opened(::open(object.c_str(), O_RDONLY | O_CLOEXEC), object);
}

ElfResult<ObjectSummary> inspect_object_file_in(int directory, const std::filesystem::path& name,
                                                const std::filesystem::path& shown) {
  return summarise_opened(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), shown);
}

}  // namespace qor_elf
