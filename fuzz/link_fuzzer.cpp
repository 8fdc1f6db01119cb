// The tile linker on arbitrary bytes, linked the way the packager links: the
// input is cut into objects at every object separator line, the static
// runtime's entry and routines are the roots and the image starts at 0x4C010.
// A successful link must start at the image base and end inside the tile's
// address space.
#include <qor/elf/link.hpp>
#include <qor/elf_reader/elf_file.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view object_separator = "\n--qor-fuzz-object--\n";

std::vector<std::vector<std::uint8_t>> split_objects(std::string_view input) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (;;) {
    const auto end = input.find(object_separator);
    const auto object = input.substr(0, end);
    objects.emplace_back(object.begin(), object.end());
    if (end == std::string_view::npos) return objects;
    input.remove_prefix(end + object_separator.size());
  }
}

// The image is as long as the sections it places, zero-filled .bss included,
// so a NOBITS header claiming gigabytes rightly costs gigabytes. Tile images
// are far below a megabyte; inputs whose sections claim more than this are not
// linked.
constexpr std::uint64_t claimed_bytes_limit = 16 << 20;

bool claims_plausible_sizes(const std::vector<std::vector<std::uint8_t>>& objects) {
  std::uint64_t claimed = 0;
  for (const auto& object : objects) {
    auto file = qor_elf_reader::ElfFile::parse(object);
    if (!file) continue;
    auto sections = file->sections();
    if (!sections) continue;
    for (const auto& section : *sections) {
      claimed += std::min<std::uint64_t>(section.size, claimed_bytes_limit + 1);
      if (claimed > claimed_bytes_limit) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto objects = split_objects(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!claims_plausible_sizes(objects)) return -1;  // -1: not added to the corpus
  const qor_elf::LinkOptions options{
      .image_base = 0x4C010,
      .entry_symbol = "qor_stack_static_start",
      .retained_symbols = {"qor_stack_static_complete", "qor_stack_static_copy_u32",
                           "qor_stack_static_repeat_call", "qor_stack_static_worker_barrier"},
      .externals = {},
  };
  auto image = qor_elf::link(objects, options);
  if (!image) return 0;
  if (image->base != options.image_base) std::abort();
  if (image->bytes.size() > std::numeric_limits<std::uint32_t>::max() - image->base) std::abort();
  return 0;
}
