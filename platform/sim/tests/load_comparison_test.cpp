// Loads compared with plain copies: whatever copies the device spares itself,
// every tile's whole window must read exactly what copying each bootloader
// install and each frame byte for byte leaves, zero frames included, also
// where a zero frame lands on bytes an earlier install or load left non-zero.
#include "sim_host.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace qor_sim_test {
namespace {

constexpr std::uint32_t window_base = 0x4C000;
constexpr std::size_t payload_offset = 16;

// Every tile's window as plain copies leave it; the tiles no frame reached
// share one.
class PlainCopies {
public:
    void install(std::span<const std::uint8_t> bootloader) {
        std::ranges::copy(bootloader, unloaded_.begin());
        for (auto& [tile, window] : loaded_) std::ranges::copy(bootloader, window.begin());
    }

    void load(const TileImage& image) {
        auto& window = loaded_.try_emplace(image.tile, unloaded_).first->second;
        std::vector<std::uint8_t> frames = frame_tile(image.tile, image.bytes);
        for (std::size_t j = 0; j < frames.size() / frame_bytes; ++j) {
            std::size_t offset = image_base - window_base + payload_bytes * j;
            std::size_t kept = offset < window.size() ? std::min(payload_bytes, window.size() - offset) : 0;
            std::copy_n(frames.begin() + frame_bytes * j + payload_offset, kept, window.begin() + offset);
        }
    }

    const std::vector<std::uint8_t>& window(std::uint32_t tile) const {
        auto found = loaded_.find(tile);
        return found == loaded_.end() ? unloaded_ : found->second;
    }

private:
    std::vector<std::uint8_t> unloaded_ = std::vector<std::uint8_t>(qor_sim::sram_size);
    std::map<std::uint32_t, std::vector<std::uint8_t>> loaded_;
};

// Pattern bytes (never zero) for `tile`, except the frames `zero` picks.
std::vector<std::uint8_t> image_with_zero_frames(std::uint32_t tile, std::size_t length,
                                                 const std::function<bool(std::uint32_t, std::size_t)>& zero) {
    std::vector<std::uint8_t> image = pattern(length, tile);
    for (std::size_t at = 0; at < length; at += payload_bytes) {
        if (zero(tile, at / payload_bytes)) {
            std::fill_n(image.begin() + at, std::min(payload_bytes, length - at), 0);
        }
    }
    return image;
}

struct Load {
    const char* name;
    std::vector<std::uint8_t> bootloader;
    std::vector<TileImage> images;  // one batch
};

// Without a reset in between: first a 4 KiB bootloader with no zero byte
// under images whose first five frames (over the bootloader) and every third
// frame are zero, tile 40's reaching the end of the window; then the default
// bootloader and shorter images, tiles 32 to 63 reloaded, zero exactly where
// the first load was not.
std::vector<Load> loads() {
    auto first_zero = [](std::uint32_t tile, std::size_t frame) { return frame < 5 || (frame + tile) % 3 == 0; };
    auto second_zero = [](std::uint32_t tile, std::size_t frame) { return frame >= 5 && (frame + tile) % 3 != 0; };
    Load first{"4 KiB bootloader, tiles 0 to 63", pattern(4096, 7), {}};
    Load second{"default bootloader, tiles 32 to 95", default_bootloader(), {}};
    for (std::uint32_t tile = 0; tile < 64; ++tile) {
        std::size_t length = tile == 40 ? window_image_bytes : 40 * payload_bytes;
        first.images.push_back({tile, image_with_zero_frames(tile, length, first_zero)});
    }
    for (std::uint32_t tile = 32; tile < 96; ++tile) {
        second.images.push_back({tile, image_with_zero_frames(tile, 30 * payload_bytes, second_zero)});
    }
    return {first, second};
}

// Every tile's whole window; a failure names the first tile and address that
// differ.
void expect_every_tile_reads(const ModelProbe& probe, const PlainCopies& plain) {
    std::vector<std::uint8_t> window(qor_sim::sram_size);
    for (std::uint32_t tile = 0; tile < qor_sim::tile_count; ++tile) {
        probe.sram->read(static_cast<std::uint16_t>(tile), window_base, window);
        if (window == plain.window(tile)) continue;
        auto [read, copied] = std::ranges::mismatch(window, plain.window(tile));
        FAIL() << "tile " << tile << " address 0x" << std::hex << window_base + (read - window.begin()) << " reads 0x"
               << int{*read} << ", plain copies leave 0x" << int{*copied};
    }
}

TEST(LoadComparison, EveryTileReadsWhatPlainCopiesLeave) {
    for (bool per_tile_sram : {false, true}) {
        SCOPED_TRACE(per_tile_sram ? "SRAM allocated per tile" : "one reservation");
        ModelProbe probe;
        auto options = idle_options(&probe);
        options.per_tile_sram = per_tile_sram;
        SimHost host{options};
        host.open_device();
        host.initialize();
        PinnedBuffer transport{transport_bytes};
        PlainCopies plain;
        for (const Load& load : loads()) {
            SCOPED_TRACE(load.name);
            ASSERT_TRUE(host.install_bootloader(load.bootloader, 64));
            plain.install(load.bootloader);
            host.begin_load(transport);
            SimHost::write_batch(transport, load.images);
            ASSERT_TRUE(host.mark());
            host.end_load();
            for (const TileImage& image : load.images) plain.load(image);
            expect_every_tile_reads(probe, plain);
        }
    }
}

}  // namespace
}  // namespace qor_sim_test
