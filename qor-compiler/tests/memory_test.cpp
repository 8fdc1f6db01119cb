/*
 * Tests for the SRAM allocator helpers. align_u32 rounds an address up to a multiple.
 * find_free_region places a buffer of a given size on one tile, inside a constraint window and for
 * a phase lifetime [from, until), around the allocations already made. Only buffers on the same
 * tile whose half-open lifetimes overlap the request block a spot. High placement searches down
 * from the window's end, and Low searches up from the aligned base. Each failure comes back as a
 * Memory-kind CompileError whose message the tests compare exactly.
 */
#include <qor/compiler/memory.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace qor_compiler;

// A lifetime end that no phase index reaches, so a buffer given it stays live for every later
// phase.
constexpr std::size_t forever = std::numeric_limits<std::size_t>::max();
// A 16 KiB window from 0x50000 up to an exclusive 0x54000, with 32-byte alignment. The two
// constants differ only in which end the search starts from.
constexpr MemoryConstraint host_high{0x50000, 0x54000, 32, MemoryPlacement::High};
constexpr MemoryConstraint host_low{0x50000, 0x54000, 32, MemoryPlacement::Low};

// Every test buffer is tensor 0 of kind Home, so the tests vary only tile, address, size and
// lifetime.
Allocation buffer(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                  std::size_t until = forever) {
  return {TensorId{0}, tile, address, size, from, until, AllocationKind::Home{}};
}

// Returns an empty string when the call unexpectedly succeeds, so the caller's comparison fails
// too and error() is never read from an expected that holds a value.
std::string memory_error(const std::expected<std::uint32_t, CompileError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return {};
  EXPECT_EQ(result.error().kind(), CompileError::Kind::Memory);
  return result.error().message();
}

// 0x60001 goes up to the next multiple of 32, 0x60020. Values that are already aligned, including
// 0, stay the same, and 0xFFFFFFE0 is the largest multiple of 32 that fits in 32 bits.
TEST(AlignU32, RoundsUpToTheAlignment) {
  EXPECT_EQ(align_u32(0x60001, 32), 0x60020u);
  EXPECT_EQ(align_u32(0x60000, 32), 0x60000u);
  EXPECT_EQ(align_u32(0, 32), 0u);
  EXPECT_EQ(align_u32(0xFFFFFFE0, 32), 0xFFFFFFE0u);
}

// 0xFFFFFFE1 would round up to 0x100000000, which does not fit, so the call aborts and prints the
// value in lower-case hex.
TEST(AlignU32DeathTest, RoundingPastTheRangeIsFatal) {
  EXPECT_DEATH(align_u32(0xFFFFFFE1, 32), "0xffffffe1 rounded up to 32 leaves the 32-bit range");
}

// No multiple of 0 rounds anything up; the call stops the program rather
// than divide by zero.
TEST(AlignU32DeathTest, ZeroAlignmentIsFatal) { EXPECT_DEATH(align_u32(0x60000, 0), "alignment 0"); }

// With nothing allocated, High gives 0x54000 - 64 = 0x53FC0 and Low gives the base. A 40-byte
// request would start at 0x53FD8, which rounds down to 0x53FC0.
TEST(FindFreeRegion, EmptyWindowGivesItsTopOrBottom) {
  EXPECT_EQ(find_free_region({}, 0, 64, 0, forever, host_high), 0x53FC0u);
  EXPECT_EQ(find_free_region({}, 0, 64, 0, forever, host_low), 0x50000u);
  // High rounds the top candidate down to the alignment.
  EXPECT_EQ(find_free_region({}, 0, 40, 0, 1, host_high), 0x53FC0u);
}

// A base of 0x60001 is not a multiple of 32, so the first candidate is 0x60020.
TEST(FindFreeRegion, LowStartsAtTheAlignedBase) {
  const MemoryConstraint unaligned{0x60001, 0xE8000, 32, MemoryPlacement::Low};
  EXPECT_EQ(find_free_region({}, 0, 4, 0, forever, unaligned), 0x60020u);
}

// The neighbour covers 0x53F00..0x54000, so High ends the new region at 0x53F00 and starts it at
// 0x53EC0. The low buffer ends at 0x50030, which aligns up to 0x50040.
TEST(FindFreeRegion, LiveBufferOnTheSameTilePushesTheRegionAside) {
  const std::vector<Allocation> top = {buffer(3, 0x53F00, 0x100, 2, 5)};
  // Touching the neighbour exactly is allowed.
  EXPECT_EQ(find_free_region(top, 3, 64, 0, forever, host_high), 0x53EC0u);
  const std::vector<Allocation> bottom = {buffer(3, 0x50000, 0x30, 2, 5)};
  EXPECT_EQ(find_free_region(bottom, 3, 64, 0, forever, host_low), 0x50040u);
}

// Lifetimes are half-open: [5,9) and [0,2) only touch [2,5) and do not block, while [4,5) shares
// phase 4 and [1,3) shares phase 2, so both are pushed below the buffer.
TEST(FindFreeRegion, IgnoresBuffersOfOtherTilesAndDisjointLifetimes) {
  const std::vector<Allocation> top = {buffer(3, 0x53F00, 0x100, 2, 5)};
  struct Case {
    std::uint16_t tile;
    std::size_t from;
    std::size_t until;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {4, 0, forever, 0x53FC0},  // another tile
      {3, 5, 9, 0x53FC0},        // starts when the buffer ends
      {3, 0, 2, 0x53FC0},        // ends when the buffer starts
      {3, 4, 5, 0x53EC0},        // one phase of overlap
      {3, 1, 3, 0x53EC0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_region(top, c.tile, 64, c.from, c.until, host_high), c.expected)
        << "tile " << c.tile << " [" << c.from << ", " << c.until << ")";
  }
}

TEST(FindFreeRegion, SkipsEveryOverlappingBufferToTheFirstGap) {
  const std::vector<Allocation> allocations = {buffer(0, 0x50000, 0x40), buffer(0, 0x50040, 0x10),
                                               buffer(0, 0x50090, 0x20)};
  // 0x50060 is the first aligned address clear of the first two; 64 bytes
  // there would run into the third, so 0x500C0, right after it.
  EXPECT_EQ(find_free_region(allocations, 0, 64, 0, 1, host_low), 0x500C0u);
  // 32 bytes at 0x50060 end at 0x50080, before the third buffer starts at 0x50090, so this request
  // fits in the gap.
  EXPECT_EQ(find_free_region(allocations, 0, 32, 0, 1, host_low), 0x50060u);
}

// A request as large as the whole window fits only where the window's base is already aligned.
// 0x50010 aligns up to 0x50020, which leaves 0x3FF0 bytes. A size larger than the window is
// reported as an invalid constraint rather than as a missing region.
TEST(FindFreeRegion, WholeWindowFitsOnlyAtAnAlignedBase) {
  EXPECT_EQ(find_free_region({}, 0, 0x4000, 0, 1, host_high), 0x50000u);
  EXPECT_EQ(find_free_region({}, 0, 0x4000, 0, 1, host_low), 0x50000u);
  const MemoryConstraint unaligned{0x50010, 0x54010, 32, MemoryPlacement::Low};
  EXPECT_EQ(memory_error(find_free_region({}, 0, 0x4000, 0, 1, unaligned)),
            "SRAM allocation failed: no 16384-byte region for tile 0 in 0x50010..0x54010");
  EXPECT_EQ(memory_error(find_free_region({}, 0, 0x4001, 0, 1, host_high)),
            "SRAM allocation failed: invalid allocation constraint");
}

// The cases refused are: size 0, an empty or reversed lifetime, an alignment of 0 or 48, and an
// empty or reversed window.
TEST(FindFreeRegion, RefusesInvalidConstraints) {
  struct Case {
    std::uint32_t size;
    std::size_t from;
    std::size_t until;
    MemoryConstraint constraint;
  };
  const Case cases[] = {
      {0, 0, 1, host_high},
      {64, 3, 3, host_high},
      {64, 4, 3, host_high},
      {64, 0, 1, {0x50000, 0x54000, 0, MemoryPlacement::High}},
      {64, 0, 1, {0x50000, 0x54000, 48, MemoryPlacement::Low}},
      {64, 0, 1, {0x50000, 0x50000, 32, MemoryPlacement::Low}},
      {64, 0, 1, {0x54000, 0x50000, 32, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_error(find_free_region({}, 0, c.size, c.from, c.until, c.constraint)),
              "SRAM allocation failed: invalid allocation constraint");
  }
}

// A forever-live buffer covers all 0x4000 bytes, so both directions fail. The message gives the
// size in decimal and the window in hex.
TEST(FindFreeRegion, FullWindowNamesSizeTileAndWindow) {
  const std::vector<Allocation> full = {buffer(0, 0x50000, 0x4000)};
  EXPECT_EQ(memory_error(find_free_region(full, 0, 64, 0, forever, host_high)),
            "SRAM allocation failed: no 64-byte region for tile 0 in 0x50000..0x54000");
  EXPECT_EQ(memory_error(find_free_region(full, 0, 64, 0, forever, host_low)),
            "SRAM allocation failed: no 64-byte region for tile 0 in 0x50000..0x54000");
}

TEST(FindFreeRegion, WindowsAtTheTopOfTheAddressSpace) {
  // A buffer reaching past 0xFFFFFFFF still blocks up to the last address.
  const std::vector<Allocation> wrapping = {buffer(0, 0xFFFFFFC0, 0x80)};
  // The blocker spans 0xFFFFFFC0..0x100000040, covering this whole window, so even 31 bytes find
  // no room.
  const MemoryConstraint top_high{0xFFFFFFC0, 0xFFFFFFFF, 32, MemoryPlacement::High};
  EXPECT_EQ(memory_error(find_free_region(wrapping, 0, 31, 0, 1, top_high)),
            "SRAM allocation failed: no 31-byte region for tile 0 in 0xffffffc0..0xffffffff");
  // High stops at address 0 without wrapping round.
  const MemoryConstraint bottom_high{0, 0x40, 32, MemoryPlacement::High};
  const std::vector<Allocation> low_full = {buffer(0, 0, 0x40)};
  EXPECT_EQ(memory_error(find_free_region(low_full, 0, 32, 0, 1, bottom_high)),
            "SRAM allocation failed: no 32-byte region for tile 0 in 0x0..0x40");
  // Stepping past the last aligned address of the 32-bit range is an overflow.
  const std::vector<Allocation> blocker = {buffer(0, 0xFFFFFFE0, 0x10)};
  // The blocker ends at 0xFFFFFFF0, and the next 32-byte step would be 0x100000000. This returns
  // an error instead of aborting the way align_u32 does.
  const MemoryConstraint last_step{0xFFFFFFE0, 0xFFFFFFFF, 32, MemoryPlacement::Low};
  EXPECT_EQ(memory_error(find_free_region(blocker, 0, 4, 0, 1, last_step)),
            "SRAM allocation failed: allocation address overflow");
  // Aligning the base 0xFFFFFFE1 up already leaves the 32-bit range, so the search fails before it
  // examines any candidate.
  const MemoryConstraint unalignable{0xFFFFFFE1, 0xFFFFFFFF, 32, MemoryPlacement::Low};
  EXPECT_EQ(memory_error(find_free_region({}, 0, 4, 0, 1, unalignable)),
            "SRAM allocation failed: allocation address overflow");
}

// Two Home values are always equal. Staging values compare by their phase, and values of different
// kinds never compare equal.
TEST(AllocationKind, EqualityFollowsKindAndPhase) {
  EXPECT_EQ(AllocationKind(AllocationKind::Home{}), AllocationKind(AllocationKind::Home{}));
  EXPECT_NE(AllocationKind(AllocationKind::ExchangeStaging{0}), AllocationKind(AllocationKind::ExchangeStaging{1}));
  EXPECT_EQ(AllocationKind(AllocationKind::ExchangeStaging{1}), AllocationKind(AllocationKind::ExchangeStaging{1}));
  EXPECT_NE(AllocationKind(AllocationKind::Home{}), AllocationKind(AllocationKind::ExchangeStaging{0}));
}

}  // namespace
