// Section garbage collection. Roots are found through the global and weak
// definitions of all objects; from them a depth-first walk follows every
// relocation of every needed section. A symbol with a section keeps that
// section of its own object whatever its binding; an undefined symbol keeps
// the section of the object that defines the name globally, and nothing when
// no object does (the linker resolves or refuses it later). The walk does
// not look at section kinds or sizes; placement is the linker's business.
#include "reachability.hpp"

#include "elf_terms.hpp"
#include "out_of_memory.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace qor_elf {
namespace {

using DefinitionMap = std::unordered_map<std::string, SectionRef>;

ElfResult<DefinitionMap> global_definitions(std::span<const ParsedObject> objects) {
  DefinitionMap definitions;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const auto& symbol : objects[object_index].symbols) {
      if (!is_definition(symbol) || !is_global_or_weak(symbol) || !symbol.name || !symbol.section) continue;
      // Global and weak definitions have no precedence: any two of one name clash.
      const bool fresh = definitions.emplace(*symbol.name, SectionRef{object_index, *symbol.section}).second;
      if (!fresh) return link_error(fmt::format("duplicate symbol {}", *symbol.name));
    }
  }
  return definitions;
}

// The section a relocation of `object_index` refers to, if any.
ElfResult<std::optional<SectionRef>> referred_section(std::span<const ParsedObject> objects,
                                                      const DefinitionMap& definitions, std::size_t object_index,
                                                      const qor_elf_reader::Relocation& relocation) {
  if (relocation.symbol == 0) return std::optional<SectionRef>();  // an absolute target
  auto symbol = objects[object_index].symbol(relocation.symbol);
  if (!symbol) return std::unexpected(symbol.error());
  if ((*symbol)->section) return std::optional<SectionRef>(SectionRef{object_index, *(*symbol)->section});
  if (!(*symbol)->name) return std::unexpected(ElfError((*symbol)->name.error()));
  const auto found = definitions.find(*(*symbol)->name);
  if (found == definitions.end()) return std::optional<SectionRef>();
  return std::optional<SectionRef>(found->second);
}

ElfResult<SectionSet> walk(std::span<const ParsedObject> objects, std::span<const std::string> root_symbols) {
  auto definitions = global_definitions(objects);
  if (!definitions) return std::unexpected(definitions.error());

  std::vector<SectionRef> pending;
  for (const auto& root : root_symbols) {
    const auto found = definitions->find(root);
    if (found == definitions->end()) return link_error(fmt::format("missing retained symbol {}", root));
    pending.push_back(found->second);
  }

  SectionSet needed;
  while (!pending.empty()) {
    const SectionRef ref = pending.back();
    pending.pop_back();
    // The membership test comes first, so each section's relocations are walked once.
    if (!needed.insert(ref).second) continue;
    const auto& file = objects[ref.object_index].file;
    if (auto section = file.section(ref.section_index); !section) return std::unexpected(ElfError(section.error()));
    auto relocations = file.relocations(ref.section_index);
    if (!relocations) return std::unexpected(ElfError(relocations.error()));
    for (const auto& relocation : *relocations) {
      auto referred = referred_section(objects, *definitions, ref.object_index, relocation);
      if (!referred) return std::unexpected(referred.error());
      if (*referred) pending.push_back(**referred);
    }
  }
  return needed;
}

}  // namespace

ElfResult<SectionSet> reachable_sections(std::span<const ParsedObject> objects,
                                         std::span<const std::string> root_symbols) {
  return out_of_memory_as_link_error(
      [&] { return walk(objects, root_symbols); },
      [&] {
        std::size_t symbols = 0;
        for (const auto& object : objects) symbols += object.symbols.size();
        return fmt::format("out of memory while walking reachable sections (symbols: {})", symbols);
      });
}

}  // namespace qor_elf
