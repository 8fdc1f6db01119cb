/*
 * Tests Application::tile_image, which rebuilds one tile's memory image from its segments. In the
 * cases shown, the image starts at the lowest segment address and each segment copies file_size
 * bytes of its blob from blob_offset. The rest of each segment's memory is zero, a later-listed
 * segment overwrites an earlier one where they overlap, and the image runs to the farthest segment
 * end. Further tests pin lookup by physical tile number, the exact Invalid message for each
 * refused input, and the single trace event a reconstruction logs.
 */
#include <qor/package/application.hpp>

#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

namespace qor_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes first, first + 1, and so on, wrapping at 256.
Bytes counting(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A package with one tile (physical 3) built from the given segments, each
// drawing on its own counting blob.
Application tile_with(std::vector<Segment> segments) {
  Application app;
  app.add_blob(counting(8, 1));
  app.add_blob(counting(8, 0x41));
  app.tiles.push_back(TileImage{3, 0x4C010, 0, 0, std::move(segments)});
  return app;
}

struct Case {
  const char* name;
  std::vector<Segment> segments;
  Bytes image;
};

TEST(TileImage, ReconstructsSegments) {
  // Segment fields are the address, memory size, blob, blob offset, file size and flags. In the
  // gap row, 0x4C018 to 0x4C020 stays zero between the two 8-byte pieces, giving 24 bytes. In the
  // empty-segment row, the zero-size segment at 0x4C000 lowers the base by 16, so 16 zeros come
  // first. In the last row, the first segment reaches 0x4C030 and the later one only 0x4C01C, so
  // the image is 32 bytes.
  const Case cases[] = {
      {"file bytes then the zero tail", {Segment{0x4C010, 16, 0, 0, 8, 5}}, concat({counting(8, 1), Bytes(8)})},
      {"gap between two pieces",
       {Segment{0x4C010, 8, 0, 0, 8, 5}, Segment{0x4C020, 8, 1, 0, 8, 5}},
       concat({counting(8, 1), Bytes(8), counting(8, 0x41)})},
      {"pieces listed out of address order",
       {Segment{0x4C020, 8, 1, 0, 8, 5}, Segment{0x4C010, 8, 0, 0, 8, 5}},
       concat({counting(8, 1), Bytes(8), counting(8, 0x41)})},
      {"empty segment below the others is the load base",
       {Segment{0x4C010, 8, 0, 0, 8, 5}, Segment{0x4C000, 0, 0, 0, 0, 5}},
       concat({Bytes(16), counting(8, 1)})},
      {"blob offset", {Segment{0x4C010, 4, 1, 4, 4, 5}}, counting(4, 0x45)},
      {"later segment wins where they overlap",
       {Segment{0x4C010, 8, 0, 0, 8, 5}, Segment{0x4C014, 8, 1, 0, 8, 5}},
       concat({counting(4, 1), counting(8, 0x41)})},
      {"longest reach sets the size, not the last address",
       {Segment{0x4C010, 32, 0, 0, 8, 5}, Segment{0x4C018, 4, 1, 0, 4, 5}},
       concat({counting(8, 1), counting(4, 0x41), Bytes(20)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = tile_with(c.segments).tile_image(3);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(*image, c.image);
  }
}

TEST(TileImage, PicksTheRequestedTile) {
  Application app = tile_with({Segment{0x4C010, 8, 0, 0, 8, 5}});
  app.tiles.push_back(TileImage{9, 0x4C010, 0, 0, {Segment{0x4C010, 8, 1, 0, 8, 5}}});
  // Lookup uses the physical tile number: tile 9 is second in the list but is found by its number.
  EXPECT_EQ(app.tile_image(9), counting(8, 0x41));
  EXPECT_EQ(app.tile_image(3), counting(8, 1));
}

TEST(TileImage, Refusals) {
  struct Refusal {
    const char* name;
    std::vector<Segment> segments;
    std::uint32_t tile;
    const char* message;
  };
  // Blob index 2 is past the two blobs, offset 4 plus 8 bytes runs past an 8-byte blob, the
  // all-ones offset wraps when added, a file size of 8 exceeds a memory size of 4, and 0xFFFFFFFC
  // + 8 does not fit in 32 bits.
  const Refusal refusals[] = {
      {"unknown tile", {Segment{0x4C010, 8, 0, 0, 8, 5}}, 4, "unknown tile 4"},
      {"no segments", {}, 3, "tile has no loadable segments"},
      // A package that skipped validation is refused, never read out of bounds.
      {"blob index out of range", {Segment{0x4C010, 8, 2, 0, 8, 5}}, 3, "invalid segment on tile 3"},
      {"blob range past the blob", {Segment{0x4C010, 8, 0, 4, 8, 5}}, 3, "invalid segment on tile 3"},
      {"blob offset past the blob", {Segment{0x4C010, 8, 0, 0xFFFFFFFFFFFFFFFF, 1, 5}}, 3, "invalid segment on tile 3"},
      {"file size above memory size", {Segment{0x4C010, 4, 0, 0, 8, 5}}, 3, "invalid segment on tile 3"},
      {"end beyond 32 bits", {Segment{0xFFFFFFFC, 8, 0, 0, 8, 5}}, 3, "segment address overflow"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto image = tile_with(r.segments).tile_image(r.tile);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), PackageError::invalid(r.message));
  }
}

TEST(TileImage, LogsTheReconstruction) {
  auto& log = qor_log::captured_events();
  // The captured log is shared across tests, so it is cleared first to count only this call's
  // event.
  log.clear();
  ASSERT_TRUE(tile_with({Segment{0x4C010, 16, 0, 0, 8, 5}}).tile_image(3).has_value());
  ASSERT_EQ(log.events().size(), 1u);
  const auto& event = log.events()[0];
  EXPECT_EQ(event.level, qor_log::Level::trace);
  EXPECT_EQ(event.target, "qor_package");
  EXPECT_EQ(event.message, "reconstructing tile image");
  EXPECT_EQ(std::get<std::uint64_t>(*event.field("physical_tile")), 3u);
  // The load base is logged as lowercase hex text, while the tile and the image size (8 file bytes
  // and 8 zeros) are logged as integers.
  EXPECT_EQ(std::get<std::string>(*event.field("load_base")), "0x4c010");
  EXPECT_EQ(std::get<std::uint64_t>(*event.field("image_bytes")), 16u);
}

}  // namespace
}  // namespace qor_package
