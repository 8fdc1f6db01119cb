/*
 * Checks the helpers that build a tile's image: words_to_bytes, write_plan_bytes into the 16-byte
 * plan region that the cases place at 0x58000, patch_setzi_immediate, and append_initial_segments,
 * which turns one tile's allocations and initial buffers into segments whose bytes live in blobs
 * that can be shared.
 */
#include <qor/runtime/tile_segments.hpp>

#include "graph_builders.hpp"

#include <gtest/gtest.h>

namespace qor_runtime {
namespace {

using testing::empty_graph;
using testing::home;
using Bytes = std::vector<std::uint8_t>;

TEST(TileSegmentsTest, WordsToBytes) {
  EXPECT_TRUE(words_to_bytes({}).empty());
  const std::vector<std::uint32_t> words = {0x41800003, 0x43A00000};
  // Each word is written lowest byte first.
  EXPECT_EQ(words_to_bytes(words), (Bytes{0x03, 0x00, 0x80, 0x41, 0x00, 0x00, 0xA0, 0x43}));
}

TEST(TileSegmentsTest, WritePlanBytes) {
  const struct {
    const char* name;
    std::uint32_t address;
    std::size_t length;
    std::optional<std::string> error;
  } cases[] = {
      {"exactly fills the region", 0x58000, 16, std::nullopt},
      {"ends at the region's end", 0x5800C, 4, std::nullopt},
      {"one byte more", 0x58000, 17, "static plan exceeds reserved plan region"},
      {"below the region", 0x57FFC, 4, "static plan address precedes plan region"},
  };
  // The cases probe both ends of the region; a failure must leave all 16 bytes at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes region(16, 0);
    const Bytes bytes(c.length, 0xAB);
    const auto written = write_plan_bytes(region, c.address, bytes);
    if (!c.error) {
      ASSERT_TRUE(written.has_value());
      // For the second case, 0x5800C - 0x58000 = 12, and 12 + 4 = 16 ends exactly at the region's
      // end.
      const std::size_t start = c.address - 0x58000;
      EXPECT_EQ(Bytes(region.begin() + start, region.begin() + start + c.length), bytes);
    } else {
      EXPECT_EQ(written.error().display(), *c.error);
      EXPECT_EQ(region, Bytes(16, 0));  // nothing written
    }
  }
}

TEST(TileSegmentsTest, PatchSetziImmediate) {
  const struct {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    bool fits;
  } cases[] = {
      {"largest immediate", 0, 0xFFFFF, true},
      {"immediate too wide", 0, 0x100000, false},
      {"last word", 4, 0x50000, true},
      {"unaligned offset", 5, 1, false},
      {"past the end", 8, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both words start as 0x19FFFFFF, and a success must give 0x19F00000 | value, so only the low
    // 20 bits change; 0x100000 needs a 21st bit and is refused.
    Bytes code = {0xFF, 0xFF, 0xFF, 0x19, 0xFF, 0xFF, 0xFF, 0x19};
    const auto patched = patch_setzi_immediate(code, c.offset, c.value);
    if (c.fits) {
      ASSERT_TRUE(patched.has_value());
      const std::uint32_t word = code[c.offset] | code[c.offset + 1] << 8 | code[c.offset + 2] << 16 |
                                 std::uint32_t{code[c.offset + 3]} << 24;
      EXPECT_EQ(word, 0x19F00000u | c.value);
    } else {
      EXPECT_EQ(patched.error().display(), "setzi patch is outside its encoding range");
    }
  }
  // Offset 1 is accepted here because four bytes follow it; trace 0x12345: the low bytes become 45
  // and 23, the third keeps its high nibble F and takes 1, giving F1.
  Bytes odd = {0, 0xFF, 0xFF, 0xFF, 0x19};
  ASSERT_TRUE(patch_setzi_immediate(odd, 1, 0x12345).has_value());
  EXPECT_EQ(odd, (Bytes{0, 0x45, 0x23, 0xF1, 0x19}));
}

TEST(TileSegmentsTest, InitialSegmentsOfOneTile) {
  auto graph = empty_graph();
  graph.schedule.allocations = {home(0, 3, 0x60020, 16), home(1, 3, 0x60000, 16), home(2, 4, 0x60000, 16),
                                home(3, 3, 0x60020, 16)};  // same address and size as the first: one segment
  // Two buffers hit 0x60020 on tile 3; the 0x70000 buffer has no allocation on tile 3 and yields
  // no segment.
  graph.initial_buffers = {{3, 0x60020, {0x11111111}}, {3, 0x60020, {0x04030201}}, {3, 0x70000, {1}}};
  const auto initial = build_initial_data_map(graph.initial_buffers);

  qor_package::Application app;
  std::vector<qor_package::Segment> segments;
  ASSERT_TRUE(append_initial_segments(app, segments, graph, initial, 3).has_value());
  // Four tile-3 allocations give two segments, in address order, since the duplicate 0x60020
  // allocation is merged.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (qor_package::Segment{0x60000, 16, 0, 0, 16, 3}));
  EXPECT_EQ(segments[1], (qor_package::Segment{0x60020, 16, 1, 0, 16, 3}));
  EXPECT_EQ(app.blobs[0].bytes, Bytes(16, 0));
  // 0x04030201 stored lowest byte first gives 1, 2, 3, 4.
  Bytes filled = {1, 2, 3, 4};  // the later buffer wins, zero-padded
  filled.resize(16, 0);
  EXPECT_EQ(app.blobs[1].bytes, filled);

  // Zero-filled buffers of equal size on other tiles share the blob.
  ASSERT_TRUE(append_initial_segments(app, segments, graph, initial, 4).has_value());
  // Tile 4's zeroed 16-byte allocation reuses blob 0 instead of adding a third blob.
  EXPECT_EQ(segments.back().blob, 0u);
  EXPECT_EQ(app.blobs.size(), 2u);
}

TEST(TileSegmentsTest, InitializerLongerThanItsAllocation) {
  auto graph = empty_graph();
  graph.schedule.allocations = {home(0, 2, 0x53000, 6)};
  // Two 4-byte words make 8 bytes against an allocation of 6.
  graph.initial_buffers = {{2, 0x53000, {1, 2}}};
  qor_package::Application app;
  std::vector<qor_package::Segment> segments;
  EXPECT_EQ(append_initial_segments(app, segments, graph, build_initial_data_map(graph.initial_buffers), 2)
                .error()
                .display(),
            "initializer exceeds allocation on tile 2");
}

}  // namespace
}  // namespace qor_runtime
