// KernelArtifact::inspect: the object file is read back with a bound, since
// the path may name anything (an endless device, a huge file), and then
// checked like an object held in memory.
#include <qor/elf/toolchain.hpp>

#include "system_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace qor_elf {
namespace {

ElfResult<std::vector<std::uint8_t>> read_object_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return system_error(errno);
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

}  // namespace

ElfResult<ObjectSummary> KernelArtifact::inspect() const {
  auto bytes = read_object_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace qor_elf
