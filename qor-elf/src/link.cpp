// link: parse, walk for reachable sections, place them from the image base,
// copy their bytes, build the symbol table, apply relocations, find the entry.
// Every step either completes or ends the link with its error, running out of
// memory included; nothing of a failed link is returned.
#include <qor/elf/link.hpp>
#include <qor/text.hpp>

#include <qor/elf/relocations.hpp>
#include <qor/log.hpp>

#include "elf_terms.hpp"
#include "out_of_memory.hpp"
#include "parsed_object.hpp"
#include "placement.hpp"
#include "reachability.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace qor_elf {
namespace {

// Section sizes, alignments and the image base all fit the host's word, so
// the narrowing guards a 32-bit host would need never apply here.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

constexpr std::uint64_t tile_address_limit = std::numeric_limits<std::uint32_t>::max();

bool is_placeable(const qor_elf_reader::Section& section) {
  const bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS) {
    return (section.flags & SHF_ALLOC) != 0 && ((section.flags & SHF_EXECINSTR) != 0 || !tls);
  }
  return section.type == SHT_NOBITS && !tls;
}

std::string hex_address(std::uint64_t address) { return fmt::format("0x{:x}", address); }

// {"name": 311312, ...} in name order.
std::string symbol_table_debug(const std::map<std::string, std::uint32_t>& symbols) {
  std::string out = "{";
  for (const auto& [name, address] : symbols) {
    if (out.size() > 1) out += ", ";
    out += qor_text::quoted(name) + ": " + std::to_string(address);
  }
  return out + "}";
}

// The placed sections in placement order and the image length.
struct Layout {
  std::vector<PlacedSection> placements;
  std::size_t length = 0;
};

ElfResult<Layout> place_sections(std::span<const ParsedObject> objects, const SectionSet& needed,
                                 std::uint32_t image_base) {
  std::vector<PlacedSection> placements;
  std::size_t cursor = 0;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    auto sections = objects[object_index].file.sections();
    if (!sections) return std::unexpected(ElfError(sections.error()));
    for (const auto& section : *sections) {
      if (!needed.contains(SectionRef{object_index, section.index}) || !is_placeable(section) || section.size == 0) {
        continue;
      }
      auto aligned = align_image_offset(image_base, cursor, std::max<std::uint64_t>(section.alignment, 1));
      if (!aligned) return std::unexpected(aligned.error());
      cursor = *aligned;
      const std::uint64_t address = std::uint64_t{image_base} + cursor;
      if (address > tile_address_limit) return link_error("image address overflow");
      placements.push_back(PlacedSection{object_index, section.index, static_cast<std::uint32_t>(address), cursor,
                                         section.size});
      // The image's last byte must still have a tile address.
      if (__builtin_add_overflow(cursor, section.size, &cursor) ||
          std::uint64_t{image_base} + cursor > tile_address_limit + 1) {
        return link_error("image size overflow");
      }
    }
  }
  return Layout{std::move(placements), cursor};
}

// Every section's data is read before the image is sized: the length comes
// from section headers, and a header claiming more bytes than its file holds
// must fail before an image of that length is allocated.
ElfResult<std::vector<std::uint8_t>> image_bytes(std::span<const ParsedObject> objects,
                                                 std::span<const PlacedSection> placements, std::size_t length) {
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> contents;  // image offset, bytes
  for (const auto& placed : placements) {
    const auto& file = objects[placed.object_index].file;
    auto section = file.section(placed.section_index);
    if (!section) return std::unexpected(ElfError(section.error()));
    if (section->type == SHT_NOBITS) continue;
    auto data = file.section_data(placed.section_index);
    if (!data) return std::unexpected(ElfError(data.error()));
    if (data->size() != placed.size) return link_error("section data size mismatch");
    contents.emplace_back(placed.offset, std::move(*data));
  }
  // A NOBITS section can claim gigabytes in a few bytes of header; an image
  // the host cannot hold is refused like any other bad input.
  std::vector<std::uint8_t> image;
  try {
    image.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return link_error(fmt::format("cannot allocate the tile image of {} bytes", length));
  }
  for (const auto& [offset, data] : contents) {
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return image;
}

// Every placed definition, local ones included, then the externals.
ElfResult<std::map<std::string, std::uint32_t>> symbol_table(std::span<const ParsedObject> objects,
                                                             std::span<const PlacedSection> placements,
                                                             const LinkOptions& options) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const auto& symbol : objects[object_index].symbols) {
      const std::string name = readable_name(symbol);
      if (!is_definition(symbol) || name.empty() || !symbol.section) continue;
      auto placed = placement(placements, object_index, *symbol.section);
      if (!placed) continue;  // its section was not placed
      std::uint64_t address = 0;
      if (__builtin_add_overflow(std::uint64_t{(*placed)->address}, symbol.value, &address) ||
          address > tile_address_limit) {
        return link_error("symbol address overflow");
      }
      if (!symbols.emplace(name, static_cast<std::uint32_t>(address)).second) {
        return link_error(fmt::format("duplicate symbol {}", name));
      }
    }
  }
  for (const auto& [name, address] : options.externals) symbols.insert_or_assign(name, address);
  return symbols;
}

// The target's tile address, as a signed value ready for the addend. A
// defined symbol always resolves to its own definition; only undefined
// symbols go through the symbol table.
ElfResult<std::int64_t> target_address(const ParsedObject& object, std::size_t object_index,
                                        const qor_elf_reader::Relocation& relocation,
                                        std::span<const PlacedSection> placements,
                                        const std::map<std::string, std::uint32_t>& symbols) {
  if (relocation.symbol == 0) return link_error("unsupported relocation target Absolute");
  auto symbol = object.symbol(relocation.symbol);
  if (!symbol) return std::unexpected(symbol.error());
  if (is_undefined(**symbol)) {
    if (!(*symbol)->name) return std::unexpected(ElfError((*symbol)->name.error()));
    const auto found = symbols.find(*(*symbol)->name);
    if (found == symbols.end()) return link_error(fmt::format("undefined symbol {}", *(*symbol)->name));
    return found->second;
  }
  if (!(*symbol)->section) return link_error("absolute symbol unsupported");
  auto placed = placement(placements, object_index, *(*symbol)->section);
  if (!placed) return std::unexpected(placed.error());
  std::int64_t address = 0;
  if (__builtin_add_overflow(std::int64_t{(*placed)->address}, (*symbol)->value, &address)) {
    return link_error("relocation value overflow");
  }
  return address;
}

ElfResult<void> apply_relocations(std::span<const ParsedObject> objects, std::span<const PlacedSection> placements,
                                  const std::map<std::string, std::uint32_t>& symbols, std::uint32_t image_base,
                                  std::vector<std::uint8_t>& image) {
  // Placements are in input order of objects and header order of sections,
  // which is the order relocations are applied in.
  for (const auto& placed : placements) {
    const auto& object = objects[placed.object_index];
    auto relocations = object.file.relocations(placed.section_index);
    if (!relocations) return std::unexpected(ElfError(relocations.error()));
    for (const auto& relocation : *relocations) {
      auto target = target_address(object, placed.object_index, relocation, placements, symbols);
      if (!target) return std::unexpected(target.error());
      // The explicit addend only: bytes already in the field are never read as one.
      std::int64_t value = 0;
      if (__builtin_add_overflow(*target, relocation.addend, &value)) {
        return link_error("relocation value overflow");
      }
      if (value < 0) return link_error("negative relocation value");
      std::size_t location = 0;
      if (__builtin_add_overflow(placed.offset, relocation.offset, &location)) {
        return link_error("relocation offset overflow");
      }
      auto applied =
          apply_relocation(image, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
      if (!applied) return applied;
    }
  }
  return {};
}

ElfResult<LinkedImage> link_objects(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  QOR_LOG_INFO("qor_elf", "linking tile image", {"objects", objects.size()}, {"base", hex_address(options.image_base)},
               {"entry", options.entry_symbol});

  std::vector<ParsedObject> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto object = ParsedObject::parse(bytes);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }

  std::vector<std::string> roots{options.entry_symbol};
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  auto needed = reachable_sections(parsed, roots);
  if (!needed) return std::unexpected(needed.error());
  QOR_LOG_DEBUG("qor_elf", "retained reachable sections", {"sections", needed->size()});

  auto layout = place_sections(parsed, *needed, options.image_base);
  if (!layout) return std::unexpected(layout.error());
  const auto& placements = layout->placements;
  auto image = image_bytes(parsed, placements, layout->length);
  if (!image) return std::unexpected(image.error());

  auto symbols = symbol_table(parsed, placements, options);
  if (!symbols) return std::unexpected(symbols.error());
  QOR_LOG_DEBUG("qor_elf", "resolved linked symbols", {"symbols", qor_log::Display{symbol_table_debug(*symbols)}});

  if (auto applied = apply_relocations(parsed, placements, *symbols, options.image_base, *image); !applied) {
    return std::unexpected(applied.error());
  }

  const auto entry = symbols->find(options.entry_symbol);
  if (entry == symbols->end()) return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));

  QOR_LOG_INFO("qor_elf", "tile image linked", {"bytes", image->size()}, {"symbols", symbols->size()},
               {"entry", hex_address(entry->second)});
  return LinkedImage{options.image_base, entry->second, std::move(*image), std::move(*symbols)};
}

}  // namespace

ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  return out_of_memory_as_link_error([&] { return link_objects(objects, options); },
                                     [&] {
                                       std::size_t input_bytes = 0;
                                       for (const auto& object : objects) input_bytes += object.size();
                                       return fmt::format("out of memory while linking objects of {} bytes in all",
                                                          input_bytes);
                                     });
}

}  // namespace qor_elf
