// First-fit placement of a buffer in one tile's SRAM window, clear of every
// allocation on that tile whose lifetime overlaps the new buffer's.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/compiler/model.hpp>

#include <cstdint>
#include <expected>
#include <span>

namespace qor_compiler {

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // upwards from the aligned base
  High = 1,  // downwards from the top of the window
};

struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;  // exclusive end
  std::uint32_t alignment = 1;  // a power of two
  MemoryPlacement placement = MemoryPlacement::Low;
  friend bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

// The smallest multiple of `alignment` (a power of two) at or above `value`.
// An alignment of 0, or rounding past 0xFFFFFFFF, is a fatal program error;
// find_free_region checks its constraint and window before it rounds.
std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

// The lowest (Low) or highest (High) aligned address of the window where
// `size` bytes overlap no allocation on `tile` that is live in
// [live_from, live_until). The caller appends the new allocation itself.
std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                             std::uint16_t tile, std::uint32_t size,
                                                             std::size_t live_from, std::size_t live_until,
                                                             const MemoryConstraint& constraint);

}  // namespace qor_compiler
