// First-fit SRAM region search. Candidates are the aligned addresses of the
// window, walked upwards (Low) or downwards (High); the first one that clears
// every allocation on the tile with an overlapping lifetime wins, so a region
// may touch a neighbour or the window's limit exactly.
#include <qor/compiler/memory.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace qor_compiler {
namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A call no caller may make: say why, then stop the program.
[[noreturn]] void fatal(const std::string& reason) {
  std::fputs((reason + "\n").c_str(), stderr);
  std::abort();
}

// Clearing the lowest set bit leaves zero only for powers of two. Zero is excluded explicitly
// because 0 & (0 - 1) is also 0.
bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Lifetimes are half-open, so [0, 1) and [1, 2) do not overlap. A region whose lifetime ends at
// phase 1 can be reused from phase 1 on.
bool lifetimes_overlap(std::size_t from, std::size_t until, const Allocation& other) {
  return from < other.live_until && other.live_from < until;
}

struct Request {
  std::uint16_t tile;
  std::uint32_t size;
  std::size_t live_from;
  std::size_t live_until;
  std::uint32_t limit;
};

bool fits(std::span<const Allocation> allocations, const Request& request, std::uint32_t address) {
  // The sum is widened to 64 bits so address + size cannot wrap. Past this check, the 32-bit end
  // below is exact.
  if (std::uint64_t{address} + request.size > request.limit) return false;
  const std::uint32_t end = address + request.size;
  for (const Allocation& other : allocations) {
    if (other.tile != request.tile || !lifetimes_overlap(request.live_from, request.live_until, other)) continue;
    const std::uint64_t other_end = std::uint64_t{other.address} + other.size;
    // An existing allocation whose end passes 2^32 is clamped, so the comparison stays in 32 bits.
    const std::uint32_t saturated_end = other_end > u32_max ? u32_max : static_cast<std::uint32_t>(other_end);
    // Byte ranges are half-open: an allocation at 0x100 of 0x40 bytes ends at 0x140, so a request
    // at 0x140 fits.
    if (end > other.address && address < saturated_end) return false;
  }
  return true;
}

}  // namespace

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) fatal("align_u32: alignment 0");
  // Rounds up in 64 bits, for example align_u32(0x13, 0x10) is 0x20. The alignment need not be a
  // power of two here.
  const std::uint64_t aligned = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  if (aligned > u32_max) {
    fatal(fmt::format("align_u32: 0x{:x} rounded up to {} leaves the 32-bit range", value, alignment));
  }
  return static_cast<std::uint32_t>(aligned);
}

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                             std::uint16_t tile, std::uint32_t size,
                                                             std::size_t live_from, std::size_t live_until,
                                                             const MemoryConstraint& constraint) {
  const auto [base, limit, alignment, placement] = constraint;
  // size > limit - base is the overflow-free form of base + size > limit.
  if (size == 0 || live_from >= live_until || !is_power_of_two(alignment) || base >= limit ||
      size > limit - base) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const Request request{tile, size, live_from, live_until, limit};
  // The highest start that still fits. Example: limit 0x100 and size 0x30 give 0xD0.
  const std::uint32_t last = limit - size;

  if (placement == MemoryPlacement::Low) {
    // Keeps align_u32 from rounding base past the 32-bit range, which would abort the program.
    if (base > u32_max - (alignment - 1)) {
      return std::unexpected(CompileError::memory("allocation address overflow"));
    }
    for (std::uint32_t address = align_u32(base, alignment); address <= last;) {
      if (fits(allocations, request, address)) return address;
      // Stops before address + alignment would wrap.
      if (address > u32_max - alignment) {
        return std::unexpected(CompileError::memory("allocation address overflow"));
      }
      address += alignment;
    }
  } else {
    // Alignment is a power of two, so the mask rounds last down. Example: alignment 0x10 and last
    // 0xD8 give a first candidate of 0xD0.
    for (std::uint32_t address = last & ~(alignment - 1); address >= base;) {
      if (fits(allocations, request, address)) return address;
      // Stops before the subtraction would wrap below zero.
      if (address < alignment) break;
      address -= alignment;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}", size, tile, base, limit)));
}

}  // namespace qor_compiler
