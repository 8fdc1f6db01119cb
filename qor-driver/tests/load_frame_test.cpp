/*
 * Checks frame_tile, which cuts a tile image into 1024-byte frames. Each frame holds four
 * little-endian header words: the frame index, the tile number, 0x08000000 only in the last frame,
 * and zero. Then come up to 992 image bytes zero-padded to byte 1008, and 16 bytes of 0xFF. An
 * empty image is refused with an error.
 */
#include <qor/driver/loader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

using namespace qor_driver;
using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian 32-bit word; the top byte is cast first so its shift by 24 is done
// unsigned.
std::uint32_t word(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST(FrameTile, CutsTheImageInto992BytePayloads) {
  // {image bytes, frames, image bytes in the last frame}
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cases = {
      {1, 1, 1}, {992, 1, 992}, {993, 2, 1}, {0x4134, 17, 820}, {992 * 17, 17, 992}, {0x9BFF0, 645, 0x9BFF0 - 992 * 644}};
  // Worked cases: 0x4134 is 16692 bytes, so 16 full frames take 15872 and the 17th gets 820.
  // 0x9BFF0 is 638960 bytes, so 644 full frames take 638848 and the 645th gets 112.
  for (auto [size, frames, last] : cases) {
    SCOPED_TRACE(size);
    Bytes image(size);
    // Position-dependent byte values make a payload copied from the wrong offset fail std::equal.
    std::iota(image.begin(), image.end(), std::uint8_t{1});
    auto framed = frame_tile(0x5BF, image);
    ASSERT_TRUE(framed);
    ASSERT_EQ(framed->size(), frames * 1024);
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t at = i * 1024;
      EXPECT_EQ(word(*framed, at), i);
      EXPECT_EQ(word(*framed, at + 4), 0x5BFu);
      EXPECT_EQ(word(*framed, at + 8), i + 1 == frames ? 0x08000000u : 0u);
      EXPECT_EQ(word(*framed, at + 12), 0u);
      EXPECT_TRUE(std::all_of(framed->begin() + at + 1008, framed->begin() + at + 1024,
                              [](std::uint8_t b) { return b == 0xFF; }));
      const std::size_t taken = i + 1 == frames ? last : 992;
      EXPECT_TRUE(std::equal(image.begin() + i * 992, image.begin() + i * 992 + taken, framed->begin() + at + 16));
      EXPECT_TRUE(std::all_of(framed->begin() + at + 16 + taken, framed->begin() + at + 1008,
                              [](std::uint8_t b) { return b == 0; }));
    }
  }
}

TEST(FrameTile, AnEmptyImageCannotBeFramed) {
  auto framed = frame_tile(0, {});
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().message(), "invalid device data: cannot frame empty tile image");
}

}  // namespace
