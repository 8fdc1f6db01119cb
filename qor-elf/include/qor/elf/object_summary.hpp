// The object check: a kernel object must be a little-endian ELF32 file for
// the Kestrane tile architecture (machine 0xF8). The summary lists what the
// object defines, needs and relocates.
#pragma once

#include <qor/elf/error.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor_elf {

struct ObjectSummary {
  std::string architecture;                  // always "Kestrane"
  std::vector<std::string> sections;         // readable section names in header order
  std::vector<std::string> defined_symbols;  // sorted by bytes, duplicates kept
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;  // ascending, each once
};

// Running out of memory while checking is a Link error.
ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace qor_elf
