#pragma once

#include "parsed_object.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>

namespace qor_elf {

// One section of a link: the object's position in the input list and the
// section's position in that object's header table.
struct SectionRef {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  bool operator==(const SectionRef&) const = default;
};

struct SectionRefHash {
  std::size_t operator()(const SectionRef& ref) const noexcept {
    return std::hash<std::size_t>()(ref.object_index) * 31 + std::hash<std::size_t>()(ref.section_index);
  }
};

using SectionSet = std::unordered_set<SectionRef, SectionRefHash>;

// The sections that hold a root symbol and, transitively, every section a
// relocation of an already needed section refers to.
ElfResult<SectionSet> reachable_sections(std::span<const ParsedObject> objects,
                                         std::span<const std::string> root_symbols);

}  // namespace qor_elf
