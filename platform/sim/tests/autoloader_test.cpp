// The hardware autoloader as Loader::install_bootloader drives it, and the
// kicks it refuses by leaving the busy bit set.
#include "sim_host.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qor_sim_test {
namespace {

// The probe passed to idle_options gives direct access to tile SRAM, so installed bytes can be
// checked without going through the device.
class Autoloader : public testing::Test {
protected:
    void SetUp() override {
        host.open_device();
        host.initialize();
    }

    // Writing 0 to 0x2068 empties the FIFO first, so exactly count words, 0x1000, 0x1001 and so
    // on, are queued at 0x2070.
    void write_words(std::size_t count) {
        host.write(0x2068, 0);
        for (std::size_t i = 0; i < count; ++i) host.write(0x2070, static_cast<std::uint32_t>(0x1000 + i));
    }

    ModelProbe probe;
    SimHost host{idle_options(&probe)};
};

TEST_F(Autoloader, InstallsTheBootloaderOnEveryTile) {
    auto bootloader = default_bootloader();
    host.write(0x2068, 0);
    // 256 words make 0x400 bytes, the size read back from each tile below.
    for (std::size_t i = 0; i < 256; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bootloader.data() + 4 * i, 4);
        host.write(0x2070, word);
        // Bit 8 is the busy bit. Checking it after every 32nd word shows that filling the FIFO
        // never sets it.
        if (i % 32 == 31) {
            EXPECT_EQ(host.read(0x2068) & 0x100, 0u);
        }
    }
    host.write(0x206C, 0x2000400);
    host.write(0x2068, 0x10013F);
    // A kick that succeeds reads back as the value written with bit 8 cleared: 0x10013F becomes
    // 0x10003F.
    EXPECT_EQ(host.read(0x2068), 0x10003Fu);
    host.write(0x206C, 0x209C001);
    // Bits 9 and up of 0x7F3F are 0x3F, one less than the 64 tiles named in the existing comment.
    // The case "tile count 2049" below writes 2048 in that field.
    host.write(0x2068, 0x7F3F);  // 64 tiles
    EXPECT_EQ(host.read(0x2068), 0x7E3Fu);

    // Checks the first, a middle and the last modelled tile for the whole 0x400-byte image at
    // 0x4C000.
    for (std::uint16_t tile : {0, 700, 1471}) {
        std::vector<std::uint8_t> installed(0x400);
        probe.sram->read(tile, 0x4C000, installed);
        EXPECT_EQ(installed, bootloader) << "tile " << tile;
    }
    // The debug read path has to agree with the probe, both on the first word of tile 1471 and on
    // a later word of tile 3.
    EXPECT_EQ(host.read_tile_word(1471, 0, 0x4C000), 0x30F13004u);
    EXPECT_EQ(host.read_tile_word(3, 0, 0x4C00C), 0x314C4251u);
}

// 0x1000 bytes is 1024 words, the most the FIFO takes according to the "more than 1024 words"
// case.
TEST_F(Autoloader, FourKibBootloaderIsInstalledWhole) {
    std::vector<std::uint8_t> bootloader = pattern(0x1000, 7);
    ASSERT_TRUE(host.install_bootloader(bootloader, 1472));
    std::vector<std::uint8_t> installed(0x1000);
    probe.sram->read(1000, 0x4C000, installed);
    EXPECT_EQ(installed, bootloader);
}

// name labels the case for SCOPED_TRACE, steps drive a fresh host, and reason is a substring that
// some stderr line must contain.
struct KickCase {
    const char* name;
    std::function<void(SimHost&)> steps;
    const char* reason;
};

// Each case ends with a kick that must leave bit 8 set.
TEST_F(Autoloader, FailedKicksLeaveTheBusyBitSet) {
    auto words = [](SimHost& h, std::size_t count) {
        h.write(0x2068, 0);
        for (std::size_t i = 0; i < count; ++i) h.write(0x2070, 0x3E000000);
    };
    auto kick_1 = [](SimHost& h, std::uint32_t parameter) {
        h.write(0x206C, parameter);
        h.write(0x2068, 0x10013F);
    };
    auto kick_2 = [](SimHost& h, std::uint32_t parameter, std::uint32_t value) {
        h.write(0x206C, parameter);
        h.write(0x2068, value);
    };
    // From the reasons: parameter 0x2000400 asks for 256 words (1 KiB) and 0x2000800 for 512 (2
    // KiB). The low 9 bits of each kick value must be 0x13F, and the last hex digit of the kick-2
    // parameter names the KiB staged by kick 1.
    const KickCase cases[] = {
        {"FIFO one word short", [&](SimHost& h) { words(h, 255); kick_1(h, 0x2000400); }, "255 words in the FIFO"},
        {"FIFO one word long", [&](SimHost& h) { words(h, 257); kick_1(h, 0x2000400); }, "257 words in the FIFO"},
        {"FIFO overflow", [&](SimHost& h) { words(h, 1025); kick_1(h, 0x2001000); }, "more than 1024 words"},
        {"wrong kib for kick 1", [&](SimHost& h) { words(h, 256); kick_1(h, 0x2000800); }, "512 for 2 KiB"},
        {"parameter of neither form", [&](SimHost& h) { words(h, 256); kick_1(h, 0x2000000); }, "neither"},
        {"kick 2 with another kib", [&](SimHost& h) {
             words(h, 256);
             kick_1(h, 0x2000400);
             kick_2(h, 0x209C002, 0x7F3F);
         }, "names 2 KiB, staged 1 KiB"},
        {"kick 2 before kick 1", [&](SimHost& h) { kick_2(h, 0x209C001, 0x7F3F); }, "no bootloader staged"},
        {"tile count 0", [&](SimHost& h) {
             words(h, 256);
             kick_1(h, 0x2000400);
             kick_2(h, 0x209C001, 0xFFFFFE00u | 0x13F);
         }, "not in 1 to 2048"},
        {"kick 1 without the load pointer", [&](SimHost& h) {
             words(h, 256);
             h.write(0x206C, 0x2000400);
             h.write(0x2068, 0x100100);
         }, "value 0x100100, expected 0x10013f"},
        {"kick 1 with another upper part", [&](SimHost& h) {
             words(h, 256);
             h.write(0x206C, 0x2000400);
             h.write(0x2068, 0x13F);
         }, "value 0x13f, expected 0x10013f"},
        {"kick 2 without the load pointer", [&](SimHost& h) {
             words(h, 256);
             kick_1(h, 0x2000400);
             kick_2(h, 0x209C001, 0xB7F00);
         }, "low bits 0x100, expected 0x13f"},
        {"tile count 2049", [&](SimHost& h) {
             words(h, 256);
             kick_1(h, 0x2000400);
             kick_2(h, 0x209C001, 2048u << 9 | 0x13F);
         }, "tile count 2049"},
    };
    // Each case runs on its own default SimHost, so a FIFO or staged bootloader left by one case
    // cannot affect the next.
    for (const KickCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost fresh;
        fresh.open_device();
        fresh.initialize();
        auto lines = stderr_lines([&] { c.steps(fresh); });
        EXPECT_NE(fresh.read(0x2068) & 0x100, 0u);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
            return line.find(c.reason) != std::string::npos;
        })) << lines.back();
        // Nothing installed, so the loader refuses every mark.
        auto mark_lines = stderr_lines([&] { EXPECT_FALSE(fresh.mark(1)); });
        ASSERT_EQ(mark_lines.size(), 1u);
        EXPECT_EQ(mark_lines[0], "qor-sim: mark 1 refused: no bootloader installed");
    }
}

// If the 100 leftover words survived, the FIFO would hold 356 words at the kick and fail, as the
// one-word-long case does.
TEST_F(Autoloader, WritingZeroEmptiesTheFifo) {
    write_words(100);
    ASSERT_TRUE(host.install_bootloader(default_bootloader(), 64));  // starts with a write of 0
}

}  // namespace
}  // namespace qor_sim_test
