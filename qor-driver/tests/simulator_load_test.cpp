// The driver against the device simulator: a package loaded through the real
// load path and read back word by word through the tile debug interface must
// be the package's own tile images, byte for byte, with the bootloader below.
#include <qor/driver/device.hpp>
#include <qor/driver/loader.hpp>
#include <qor/package/application.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace {

constexpr std::uint32_t image_base = 0x4C010;
constexpr std::uint32_t stop_3 = 0x3F000003;  // every tile stops at once: nothing runs on the images

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// 64 tiles (one load batch): physical ids spread over the device, images from
// one byte to several hundred frames, some with a gap between two segments.
qor_package::Application sample_package() {
  qor_package::Application app;
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::uint32_t tile = i * 23;
    const std::uint32_t sizes[] = {5, 992 * 17, 992 * 17 + 5, 40'000};
    const std::uint32_t size = sizes[i % 4] + i;
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (std::size_t k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(stop_3 >> (8 * k));

    qor_package::TileImage image{.physical_tile = tile, .entry_point = image_base, .command_address = 0,
                                 .diagnostic_address = 0x58000, .segments = {}};
    image.segments.push_back({.address = image_base, .memory_size = size,
                              .blob = app.add_blob(bytes), .blob_offset = 0, .file_size = size, .flags = 5});
    if (i % 3 == 0) {
      const std::vector<std::uint8_t> data(256, static_cast<std::uint8_t>(i));
      image.segments.push_back({.address = 0x60000, .memory_size = 512, .blob = app.add_blob(data),
                                .blob_offset = 0, .file_size = 256, .flags = 3});
    }
    app.tiles.push_back(std::move(image));
  }
  return app;
}

TEST(SimulatorLoad, TilesHoldTheBootloaderAndExactlyTheirImages) {
  ::setenv("QOR_SIMULATOR", QOR_SIMULATOR_LIBRARY, 1);
  auto device = qor_driver::Device::open("/dev/qor0");
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->initialize()) << "initialise";
  ASSERT_TRUE(device->replay_configuration(read_file(QOR_SIM_DEFAULT_CONFIG)));

  const auto app = sample_package();
  {
    auto loader = qor_driver::Loader::create(*device, read_file(QOR_BOOTLOADER_FILE));
    ASSERT_TRUE(loader) << loader.error().message();
    const auto loaded = loader->load(app, 0);
    ASSERT_TRUE(loaded) << loaded.error().message();
  }

  const auto bootloader_word = device->read_tile_word(0, 0x4C000);
  ASSERT_TRUE(bootloader_word);
  EXPECT_EQ(*bootloader_word, 0x30F13004u);  // j 0x4C010

  for (const auto& image : app.tiles) {
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    const auto expected = app.tile_image(image.physical_tile);
    ASSERT_TRUE(expected);
    const auto state = device->tile_context_state(tile, 0);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, 3u) << "tile " << tile << " stops on its first word";

    // Whole images of a few tiles, the first and last words of every other.
    const bool whole = image.physical_tile % 5 == 0;
    const std::size_t words = (expected->size() + 3) / 4;
    for (std::size_t w = 0; w < words; ++w) {
      if (!whole && w > 1 && w + 2 < words) continue;
      std::uint32_t want = 0;
      for (std::size_t k = 0; k < 4 && 4 * w + k < expected->size(); ++k) {
        want |= std::uint32_t{(*expected)[4 * w + k]} << (8 * k);
      }
      const auto got = device->read_tile_word(tile, image_base + static_cast<std::uint32_t>(4 * w));
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(*got, want) << "tile " << tile << " word " << w;
    }
    // Past the image the tile holds zeros.
    const auto beyond = device->read_tile_word(tile, image_base + static_cast<std::uint32_t>(4 * words) + 0x400);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, 0u) << "tile " << tile;
  }
}

}  // namespace
