#include <qor/elf/toolchain.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace qor_elf {
namespace {

ElfResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  const auto fail = [] { return std::unexpected(ElfError(std::error_code(errno, std::system_category()))); };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return fail();
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  while (const std::size_t count = std::fread(chunk, 1, sizeof chunk, file.get())) {
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  if (std::ferror(file.get())) return fail();
  return bytes;
}

}  // namespace

ElfResult<ObjectSummary> KernelArtifact::inspect() const {
  auto bytes = read_whole_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

}  // namespace qor_elf
