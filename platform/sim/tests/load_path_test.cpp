// Loading tile images through the transport: good loads leave each tile's
// SRAM exactly equal to bootloader bytes + image + zeros; a corrupt batch is
// refused (the mark stays) with one line and copies nothing.
#include "sim_host.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace qor_sim_test {
namespace {

// Builds one full batch of 64 images for tiles first_tile to first_tile + 63, each seeded with its
// own tile number.
std::vector<TileImage> batch_images(std::uint32_t first_tile, std::size_t tile0_bytes = 0x4134) {
    std::vector<TileImage> images;
    for (std::uint32_t s = 0; s < 64; ++s) {
        // Only slot 0 takes the caller's length; slot s > 0 gets 0x4134 - 4s bytes, e.g. 0x4130
        // for slot 1. frame_tile pads these back to 0x4134 with zeros, which expected_sram
        // requires to read back as zero.
        std::size_t length = s == 0 ? tile0_bytes : 0x4134 - 4 * s;
        images.push_back({first_tile + s, pattern(length, first_tile + s)});
    }
    return images;
}

// The whole package window of a tile as the device must hold it.
std::vector<std::uint8_t> expected_sram(const std::vector<std::uint8_t>& image) {
    // Starts as sram_size zero bytes, so anything the image does not cover must read back as zero.
    std::vector<std::uint8_t> sram(qor_sim::sram_size);
    auto bootloader = default_bootloader();
    // Only the first 16 of the bootloader's 0x400 bytes appear; the image starts right after them
    // at 0x10.
    std::copy_n(bootloader.begin(), 16, sram.begin());
    std::copy(image.begin(), image.end(), sram.begin() + 0x10);
    return sram;
}

// Reads the tile's whole SRAM from address 0x4C000 through the probe's SRAM service rather than
// the device registers.
std::vector<std::uint8_t> sram_of(const ModelProbe& probe, std::uint32_t tile) {
    std::vector<std::uint8_t> sram(qor_sim::sram_size);
    probe.sram->read(static_cast<std::uint16_t>(tile), 0x4C000, sram);
    return sram;
}

// Reads four bytes at any offset in host byte order; memcpy avoids an unaligned load.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Every test starts with host opened and initialized; tests needing other options build their own
// SimHost and leave host idle.
class LoadPath : public testing::Test {
protected:
    void SetUp() override {
        host.open_device();
        host.initialize();
    }

    // ASSERT_TRUE in a void helper returns only from the helper, so a test goes on after a failed
    // install while gtest records the failure.
    void start_load(std::uint32_t tiles) {
        ASSERT_TRUE(host.install_bootloader(default_bootloader(), tiles));
        host.begin_load(transport);
    }

    // Declared before host, so the probe is already constructed when host's options capture its
    // address.
    ModelProbe probe;
    SimHost host{idle_options(&probe)};
    // Shared by every SimHost a test builds; write_batch clears it before each use.
    PinnedBuffer transport{transport_bytes};
};

// Each case loads one batch on a new host and compares all 64 tiles' SRAM. It then reads tile 0's
// last image word through the debug registers and starts the tiles.
TEST_F(LoadPath, LoadedTilesHoldExactlyTheirImages) {
    struct Case {
        const char* name;
        std::size_t tile0_bytes;
        std::size_t frames;
        bool per_tile_sram;
    };
    const Case cases[] = {
        {"1-byte image", 1, 17, false},
        {"992 x 17-byte image", 992 * 17, 17, false},
        {"645-frame image", window_image_bytes, 645, false},
        {"645-frame image, SRAM allocated per tile", window_image_bytes, 645, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reuses the fixture's probe, so after fresh builds its model, sram_of reads fresh's SRAM.
        auto options = idle_options(&probe);
        options.per_tile_sram = c.per_tile_sram;
        SimHost fresh{options};
        fresh.open_device();
        fresh.initialize();
        ASSERT_TRUE(fresh.install_bootloader(default_bootloader(), 64));
        fresh.begin_load(transport);
        auto images = batch_images(0, c.tile0_bytes);
        SimHost::write_batch(transport, images);
        // Transport bytes 4..8 hold slot 0's frame count. A 1-byte image padded to 0x4134 takes 17
        // frames, as do 992 * 17 bytes, while window_image_bytes needs 645.
        EXPECT_EQ(u32(std::vector<std::uint8_t>(transport.data() + 4, transport.data() + 8), 0), c.frames);
        ASSERT_TRUE(fresh.mark());
        for (const TileImage& image : images) {
            ASSERT_EQ(sram_of(probe, image.tile), expected_sram(image.bytes)) << "tile " << image.tile;
        }
        // Word-aligned address of the image's last byte: for 992 * 17 = 16864 bytes, (16864 - 1) &
        // ~3 = 16860 past image_base; for 1 byte it is image_base itself.
        std::uint32_t last = static_cast<std::uint32_t>(image_base + ((c.tile0_bytes - 1) & ~std::size_t{3}));
        // A debug read of context 0 must return the same word that sits at that address, counted
        // from 0x4C000, in the expected window.
        EXPECT_EQ(fresh.read_tile_word(0, 0, last), u32(expected_sram(images[0].bytes), last - 0x4C000));
        // One batch was loaded, so the final mark is 1.
        EXPECT_TRUE(fresh.finish_load(transport, 0 + 1));
    }
}

TEST_F(LoadPath, SentinelStartsEveryLoadedSupervisorAtTheBootloader) {
    start_load(64);
    SimHost::write_batch(transport, batch_images(100));
    ASSERT_TRUE(host.mark());
    EXPECT_EQ(host.context_states(100), 0u);  // loaded, not started
    // An all-0xFF transport is the execute sentinel, announced with the same mark value 1 as a
    // batch.
    std::memset(transport.data(), 0xFF, transport.size());
    ASSERT_TRUE(host.mark(1));
    for (std::uint32_t tile : {100u, 163u}) {
        EXPECT_EQ(host.context_states(tile), 1u) << tile;  // supervisor 1, workers 0
        // The first and last tile of the batch report pc 0x4C000, the address sram_of also reads
        // from.
        EXPECT_EQ(host.read_pc(tile, 0), 0x4C000u);
        EXPECT_EQ(host.context_states(tile), 1u) << "resumed";
    }
    // Tiles just outside the batch stay unloaded and unstarted.
    EXPECT_EQ(host.context_states(99), 0u);
    EXPECT_EQ(host.context_states(164), 0u);
    ASSERT_TRUE(host.mark(1));  // the final mark, taken at quiescence
    ASSERT_TRUE(host.mark(1));  // session start: taken at once
}

// 1472 tiles in batches of 64 make 23 batches. Every tile must show a started supervisor, and
// tiles 640 and 1471 are compared in full.
TEST_F(LoadPath, FullDeviceLoadsInTwentyThreeBatches) {
    std::vector<TileImage> images;
    for (std::uint32_t tile = 0; tile < 1472; ++tile) images.push_back({tile, pattern(0x4134, tile)});
    ASSERT_TRUE(host.load(images));
    for (std::uint32_t tile = 0; tile < 1472; ++tile) ASSERT_EQ(host.context_states(tile), 1u) << tile;
    EXPECT_EQ(sram_of(probe, 1471), expected_sram(images[1471].bytes));
    EXPECT_EQ(sram_of(probe, 640), expected_sram(images[640].bytes));
}

// Installing for 128 tiles but loading one batch of 64 must leave the sentinel refused and tile 0
// unstarted.
TEST_F(LoadPath, SentinelNeedsEveryInstalledTileLoaded) {
    start_load(128);
    SimHost::write_batch(transport, batch_images(0));
    ASSERT_TRUE(host.mark());
    std::memset(transport.data(), 0xFF, transport.size());
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: mark 1 refused: execute sentinel: 64 tiles loaded, the bootloader was installed for 128");
    EXPECT_EQ(host.context_states(0), 0u);
}

TEST_F(LoadPath, SentinelNeedsAWholeDescriptorAreaOfOnes) {
    start_load(64);
    SimHost::write_batch(transport, batch_images(0));
    ASSERT_TRUE(host.mark());
    std::memset(transport.data(), 0xFF, transport.size());
    // 0x800 lies in the descriptor area below 0x1000, where the first frame starts, so one zero
    // byte there spoils the sentinel.
    transport.data()[0x800] = 0;
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("execute sentinel: byte 0x800 is 0x0, expected 0xff"), std::string::npos) << lines[0];
}

// Batch 0 loaded tiles 0..63. frame_tile writes tile 5 into every frame of slot 9, so the
// duplicate is caught at frame 0.
TEST_F(LoadPath, TileOfAnEarlierBatchIsNotLoadedAgain) {
    start_load(128);
    SimHost::write_batch(transport, batch_images(0));
    ASSERT_TRUE(host.mark());
    auto second = batch_images(64);
    second[9].tile = 5;
    SimHost::write_batch(transport, second);
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: mark 1 refused: batch 1 slot 9 frame 0: tile 5 is already loaded");
}

// One fault per row, each on a batch that is otherwise the loader's own.
struct CorruptCase {
    const char* name;
    // Gets the transport after write_batch and the host, so it can break either the batch or the
    // register setup begin_load made.
    std::function<void(std::uint8_t* transport, const SimHost&)> corrupt;
    // The expected standard error line after the prefix "qor-sim: mark 1 refused: ".
    const char* line;
};

// Assumes every slot spans 17 frames, as batch_images(0) gives. Slot 1 starts at 0x1000 + 17 *
// 1024 = 0x5400, the offset the slot-gap row expects. Slot 63 starts at 0x10CC00, so 0x10000
// frames end at 0x410CC00.
std::size_t frame_at(std::size_t slot, std::size_t frame) { return 0x1000 + (slot * 17 + frame) * 1024; }
// Writes a 32-bit value in host byte order at any alignment, as write_batch writes its own fields.
void put(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// The first five rows undo part of begin_load's setup; the rest change one field of a descriptor
// or frame. Guard 8 must stay parked at 0x7FFFFFA and primary 0 must read 0x2. The trailer row
// changes frame byte 1023, trailer byte 15 since the trailer starts at 1008.
const CorruptCase corrupt_cases[] = {
    {"guard instance 8 not parked", [](auto*, const SimHost& h) { h.write(0x1B804, 0x20820A); },
     "exchange-buffer instance 8 register 0x1b804 reads 0x20820a, expected 0x7fffffa"},
    {"primary instance 0 still parked", [](auto*, const SimHost& h) { h.write(0x5404, 0x7FFFFFA); },
     "exchange-buffer instance 0 register 0x5404 reads 0x7fffffa, expected 0x2"},
    {"CCSR bit 10 set", [](auto*, const SimHost& h) { h.write(0x2000, 0x400); },
     "CCSR 0x2000 reads 0x400, bits 1 and 10 must be clear"},
    {"CCSR bit 1 set", [](auto*, const SimHost& h) { h.write(0x2000, 0x2); },
     "CCSR 0x2000 reads 0x2, bits 1 and 10 must be clear"},
    {"transport detached", [](auto*, const SimHost& h) { h.ioctl(request::detach_buffer, 0); },
     "no transport: attachment 0 is missing"},
    {"descriptor area not zero", [](std::uint8_t* t, auto&) { t[0x200] = 1; },
     "batch 0 descriptor area byte 0x200 is 0x1, expected 0"},
    {"slot gap", [](std::uint8_t* t, auto&) { put(t + 8, 0x1000 + 18 * 1024); },
     "batch 0 slot 1: offset 0x5800, expected 0x5400"},
    {"16 frames", [](std::uint8_t* t, auto&) { put(t + 4, 16); },
     "batch 0 slot 0: 16 frames, expected at least 17"},
    {"frames past the transport", [](std::uint8_t* t, auto&) { put(t + 8 * 63 + 4, 0x10000); },
     "batch 0 slot 63: frames end at 0x410cc00, past the transport's 0x2842000 bytes"},
    {"frame index", [](std::uint8_t* t, auto&) { put(t + frame_at(2, 3), 7); },
     "batch 0 slot 2 frame 3: index 7, expected 3"},
    {"tile 1472", [](std::uint8_t* t, auto&) {
         // Every frame of slot 5 gets the tile word, so the slot stays otherwise consistent and
         // the range check fires at frame 0.
         for (std::size_t j = 0; j < 17; ++j) put(t + frame_at(5, j) + 4, 1472);
     }, "batch 0 slot 5 frame 0: tile 1472, expected below 1472"},
    {"tile twice in the batch", [](std::uint8_t* t, auto&) {
         // All 17 frames of slot 1 now name tile 0, which slot 0 already holds.
         for (std::size_t j = 0; j < 17; ++j) put(t + frame_at(1, j) + 4, 0);
     }, "batch 0 slot 1 frame 0: tile 0 is already loaded"},
    {"tile changes within a slot", [](std::uint8_t* t, auto&) { put(t + frame_at(0, 4) + 4, 9); },
     "batch 0 slot 0 frame 4: tile 9, expected 0"},
    {"last flag missing", [](std::uint8_t* t, auto&) { put(t + frame_at(3, 16) + 8, 0); },
     "batch 0 slot 3 frame 16: flags 0x0, expected 0x8000000"},
    {"last flag too early", [](std::uint8_t* t, auto&) { put(t + frame_at(3, 2) + 8, 0x08000000); },
     "batch 0 slot 3 frame 2: flags 0x8000000, expected 0x0"},
    {"word 12 not zero", [](std::uint8_t* t, auto&) { put(t + frame_at(4, 0) + 12, 1); },
     "batch 0 slot 4 frame 0: word 12 is 0x1, expected 0"},
    {"trailer byte", [](std::uint8_t* t, auto&) { t[frame_at(6, 1) + 1023] = 0xFE; },
     "batch 0 slot 6 frame 1: trailer byte 15 is 0xfe, expected 0xff"},
};

// For each row a new host is loaded up to the mark and one fault is applied. The refused mark must
// leave every tile holding only the bootloader bytes.
TEST_F(LoadPath, CorruptBatchesAreRefusedAndCopyNothing) {
    for (const CorruptCase& c : corrupt_cases) {
        SCOPED_TRACE(c.name);
        SimHost fresh{idle_options(&probe)};
        fresh.open_device();
        fresh.initialize();
        ASSERT_TRUE(fresh.install_bootloader(default_bootloader(), 64));
        fresh.begin_load(transport);
        auto images = batch_images(0);
        SimHost::write_batch(transport, images);
        c.corrupt(transport.data(), fresh);
        auto lines = stderr_lines([&] {
            // Writes the register directly so the raw readback can be checked: a refused mark
            // reads back its own value 1.
            fresh.write(mark_register, 1);
            EXPECT_EQ(fresh.read(mark_register), 1u);
        });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("qor-sim: mark 1 refused: ") + c.line);
        for (const TileImage& image : images) {
            // expected_sram({}) is the 16 bootloader bytes then zeros, so no tile of the batch got
            // its image, even those in slots before the faulty one.
            ASSERT_EQ(sram_of(probe, image.tile), expected_sram({})) << "tile " << image.tile;
        }
    }
}

// window_image_bytes fills the package window up to tile address 0xE8000, and payload bytes past
// it in the last frame must be zero.
TEST_F(LoadPath, BytesPastTheWindowMustBeZero) {
    start_load(64);
    auto images = batch_images(0, window_image_bytes);
    SimHost::write_batch(transport, images);
    // Frame 644 carries 112 image bytes up to 0xE8000; the rest is padding.
    transport.data()[frame_at(0, 0) + 644 * 1024 + 16 + 200] = 0x5A;
    // Byte 200 of frame 644's payload is 200 - 112 = 88 = 0x58 bytes past the image end, hence
    // tile address 0xE8058.
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: mark 1 refused: batch 0 slot 0 frame 644: payload byte for tile address 0xe8058 "
                        "past 0xe8000 is 0x5a, expected 0");
}

// A 0x100000-byte transport is attached, then unmapped by reset() without a detach; the batch mark
// must be refused with the line below.
TEST_F(LoadPath, TransportUnmappedWithoutADetachIsRefused) {
    ASSERT_TRUE(host.install_bootloader(default_bootloader(), 64));
    auto small = std::make_unique<PinnedBuffer>(0x100000);
    host.begin_load(*small);
    small.reset();
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: mark 1 refused: the transport is no longer mapped");
}

// While a load is in progress only mark value 1 is accepted, so 2 is refused.
TEST_F(LoadPath, MarksOutsideTheLoaderStatesAreRefused) {
    start_load(64);
    SimHost::write_batch(transport, batch_images(0));
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark(2)); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: mark 2 refused: a batch or the execute sentinel is announced with 1");
}

// A second initialize after a full load clears context states, SRAM and CCSR back to 0x402, and
// the next mark is refused. Attachment 5, made before it, still exists.
TEST_F(LoadPath, IcuResetClearsTheDeviceButKeepsAttachments) {
    std::vector<TileImage> images = batch_images(0);
    ASSERT_TRUE(host.load(images));
    PinnedBuffer page(4096);
    // Tests write 0x800 to attach_enable before attaching, as begin_load does.
    host.write(attach_enable, 0x800);
    ASSERT_EQ(host.attach(5, page.data(), 4096), 0);
    host.initialize();
    EXPECT_EQ(host.context_states(0), 0u);
    EXPECT_EQ(sram_of(probe, 0), std::vector<std::uint8_t>(qor_sim::sram_size));
    EXPECT_EQ(host.read(0x2000), 0x402u);
    auto lines = stderr_lines([&] { EXPECT_FALSE(host.mark(1)); });
    EXPECT_EQ(lines.size(), 1u);
    // Detach returning 0 for index 5 shows the attachment outlived the reset.
    EXPECT_EQ(host.ioctl(request::detach_buffer, 5), 0);
}

}  // namespace
}  // namespace qor_sim_test
