// The configuration window: plain storage, the reset values, the default
// configuration image, and the registers through which the device waits for
// its tiles (the final mark and the host call handshake).
#include "scripted_tile_model.hpp"
#include "sim_host.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qor_sim_test {
namespace {

// Reads the whole file as bytes. If the file cannot be opened, the vector comes back empty, and
// the size assertion in the image test fails instead of reading past the end.
std::vector<std::uint8_t> default_image() {
    std::ifstream in(QOR_SIM_DEFAULT_CONFIG, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies four bytes at `at` into a host-order word, and memcpy avoids a misaligned read. Callers
// keep at + 4 within the vector; the image test checks the size before any call.
std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The writes before initialize show that initialize clears earlier values. Afterwards every listed
// offset reads 0, and 0x2000 alone reads its reset value 0x402.
TEST(Window, ResetLeavesZerosAndTheCcsrResetValue) {
    SimHost host;
    host.open_device();
    host.write(0x100, 7);
    host.write(0x3044, 0x800);
    host.initialize();
    for (std::uint32_t offset : {0x0u, 0x100u, 0x1FFCu, 0x2068u, 0x302Cu, 0x3030u, 0x3044u, 0x5404u, 0x1D404u}) {
        EXPECT_EQ(host.read(offset), 0u) << std::hex << offset;
    }
    EXPECT_EQ(host.read(0x2000), 0x402u);
}

// Each offset gets offset ^ 0xA5A5A5A5, so every register holds a distinct value; 0x2000, for
// example, gets 0xA5A585A5. Reading it back unchanged with no stderr line shows the write had no
// other effect.
TEST(Window, InertRegistersAreStorage) {
    SimHost host;
    host.open_device();
    auto lines = stderr_lines([&] {
        for (std::uint32_t offset : {0x0u, 0x1FFCu, 0x2000u, 0x206Cu, 0x3044u, 0x5404u, 0x1B804u, 0x20000u, 0x30008u,
                                     0x7FFFCu}) {
            host.write(offset, offset ^ 0xA5A5A5A5);
            EXPECT_EQ(host.read(offset), offset ^ 0xA5A5A5A5) << std::hex << offset;
        }
    });
    EXPECT_TRUE(lines.empty());
}

TEST(Window, DefaultConfigurationImageReplaysIntoStorage) {
    auto image = default_image();
    // 44 bytes is 8 bytes of magic, 4 bytes of count and 4 pairs of 8 bytes each. The check below
    // ties the same relation to the stored count.
    ASSERT_EQ(image.size(), 44u);
    ASSERT_EQ(std::memcmp(image.data(), "QORCFG1\0", 8), 0);
    std::uint32_t count = u32(image, 8);
    ASSERT_EQ(image.size(), 12 + 8 * count);

    SimHost host;
    host.open_device();
    host.initialize();
    auto lines = stderr_lines([&] {
        // Pair i keeps its offset at byte 12 + 8i and its value at byte 16 + 8i; pair 0, for
        // example, uses bytes 12-15 and 16-19.
        for (std::uint32_t i = 0; i < count; ++i) host.write(u32(image, 12 + 8 * i), u32(image, 16 + 8 * i));
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(host.read(0x100), 1u);
    EXPECT_EQ(host.read(0x104), 2u);
    EXPECT_EQ(host.read(0x108), 3u);
    EXPECT_EQ(host.read(0x10C), 4u);
}

// A device loaded with 64 tiles up to the execute sentinel, its tiles held
// by a scripted model.
class StartedDevice : public testing::Test {
protected:
    // The first mark follows the 64 tile images. The second mark follows a transport buffer filled
    // with 0xFF, after which the model has started the tiles.
    void SetUp() override {
        host.open_device();
        host.initialize();
        ASSERT_TRUE(host.install_bootloader(default_bootloader(), 64));
        host.begin_load(transport);
        std::vector<TileImage> images;
        // Tile numbers are 2s, so the 64 images go to the even tiles 0 to 126.
        for (std::uint32_t s = 0; s < 64; ++s) images.push_back({2 * s, pattern(20, s)});
        SimHost::write_batch(transport, images);
        ASSERT_TRUE(host.mark());
        std::memset(transport.data(), 0xFF, transport.size());
        ASSERT_TRUE(host.mark());
    }

    void take_final_mark() { ASSERT_TRUE(host.mark(23)); }

    // model is declared before host, so its nullptr initializer runs before host is built from
    // scripted_options(model). The tests then reach the scripted model through this pointer.
    ScriptedTileModel* model = nullptr;
    SimHost host{scripted_options(model)};
    PinnedBuffer transport{transport_bytes};
};

TEST_F(StartedDevice, SentinelStartsTheLoadedTilesInAscendingOrder) {
    ASSERT_EQ(model->started.size(), 64u);
    for (std::size_t s = 0; s < 64; ++s) EXPECT_EQ(model->started[s], 2 * s);
}

// While the model is not quiet, the mark register keeps reading 23 however often it is read. Once
// the model is quiet it reads 0, and a new mark is taken at once.
TEST_F(StartedDevice, FinalMarkWaitsForQuiescence) {
    model->quiet = false;
    host.write(mark_register, 23);
    EXPECT_EQ(host.read(mark_register), 23u);
    EXPECT_EQ(host.read(mark_register), 23u);
    model->quiet = true;
    EXPECT_EQ(host.read(mark_register), 0u);
    EXPECT_TRUE(host.mark(1)) << "session start, taken at once";
}

// A write, a read and an ioctl each advance the model exactly once, so the count grows by 3.
TEST_F(StartedDevice, EveryPortCallLetsTheDeviceAdvance) {
    std::uint64_t before = model->advances;
    host.write(0x100, 1);
    host.read(0x100);
    host.ioctl(request::detach_all, 0);
    EXPECT_EQ(model->advances, before + 3);
}

TEST_F(StartedDevice, HandshakeBeforeTheFinalMarkIsRefused) {
    auto lines = stderr_lines([&] { host.write(handshake_register, 1); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: handshake write 0x1: no final mark taken yet");
    EXPECT_EQ(host.read(handshake_register), 0u);
    EXPECT_TRUE(model->handshakes.empty());
}

// The refused second write is not counted: the model records only handshakes 0 and 1. The read
// that follows acknowledge = true clears the pending 1, and the next write clears on its own read.
TEST_F(StartedDevice, HandshakeWritesAreNumberedAndAcknowledgedWhenTheTilesAllow) {
    take_final_mark();
    model->acknowledge = false;
    host.write(handshake_register, 1);
    EXPECT_EQ(host.read(handshake_register), 1u);
    auto lines = stderr_lines([&] { host.write(handshake_register, 1); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: handshake write 0x1: handshake overrun: register 0x3030 still reads 1");

    model->acknowledge = true;
    EXPECT_EQ(host.read(handshake_register), 0u);
    host.write(handshake_register, 1);
    EXPECT_EQ(host.read(handshake_register), 0u);
    EXPECT_EQ(model->handshakes, (std::vector<std::uint32_t>{0, 1}));
}

// Only the value 1 is accepted. A 2 is refused with one line, and the register and the model stay
// untouched.
TEST_F(StartedDevice, HandshakeTakesOnlyOne) {
    take_final_mark();
    auto lines = stderr_lines([&] { host.write(handshake_register, 2); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: handshake write 0x2: handshake overrun: only 1 may be written");
    EXPECT_EQ(host.read(handshake_register), 0u);
    EXPECT_TRUE(model->handshakes.empty());
}

// Quiescence gates the acknowledgement as it gates the final mark: the register holds 1 until the
// model is quiet.
TEST_F(StartedDevice, HandshakeIsNotAcknowledgedBeforeQuiescence) {
    take_final_mark();
    model->quiet = false;
    host.write(handshake_register, 1);
    EXPECT_EQ(host.read(handshake_register), 1u);
    model->quiet = true;
    EXPECT_EQ(host.read(handshake_register), 0u);
}

}  // namespace
}  // namespace qor_sim_test
