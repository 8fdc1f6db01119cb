// Every size past which the SDK tools refuse what they read or would write.
// A tile has about 1 MiB of memory, so no real program comes near any of
// them; they keep a typo or a hostile file from exhausting the host, and
// together they hold each tool under 200 MiB resident.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_platform_sdk {

// One assembly source: a thousand times the largest device source, room for
// the tens of thousands of sections that need extended section indices.
inline constexpr std::size_t max_source_size = 0x400000;

// One section's bytes, nobits sections included: far beyond any tile memory.
inline constexpr std::uint32_t max_section_size = 0x1000000;

// The whole ELF file (contents, alignment padding, tables and headers):
// twice the largest section. It also caps the section contents while they
// are assembled, so they never take more memory than this.
inline constexpr std::uint32_t max_object_size = 0x2000000;

// The JSON metadata stored beside the object, which repeats section and
// symbol names in every entry: as much again as the largest object.
inline constexpr std::size_t max_metadata_size = 0x2000000;

// The relocations of one object, counted as the source makes them: each
// takes some 60 bytes of metadata, so hardly more would fit there, and each
// costs the assembler about a hundred bytes, which this bounds.
inline constexpr std::size_t max_relocations = 0x80000;

// A compiled program (.gp): its 16-byte header, the largest object and the
// largest metadata.
inline constexpr std::size_t max_container_size = 16 + std::size_t{max_object_size} + max_metadata_size;

}  // namespace qor_platform_sdk
