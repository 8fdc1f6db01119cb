// A host written for the tests from the driver's documented sequences: it
// drives a simulator only through its kernel port, never through the
// product driver, so a bug shared by both cannot cancel out.
#pragma once

#include <qor/sim/simulator.hpp>

#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace qor_sim_test {

namespace request {
inline constexpr std::uint64_t attach = 0xC008ED0A;
inline constexpr std::uint64_t set_id = 0xC008ED0E;
inline constexpr std::uint64_t stop_monitoring = 0xED22;
inline constexpr std::uint64_t mailbox = 0xC008ED1F;
inline constexpr std::uint64_t start_monitoring = 0xED23;
inline constexpr std::uint64_t accumulate_errors = 0xED24;
inline constexpr std::uint64_t notify_reset = 0x4004ED2D;
inline constexpr std::uint64_t set_secondary_id = 0x4008ED2F;
inline constexpr std::uint64_t attach_buffer = 0xC008ED0B;
inline constexpr std::uint64_t detach_buffer = 0xC008ED0C;
inline constexpr std::uint64_t detach_all = 0xED12;
}  // namespace request

inline constexpr std::uint32_t mark_register = 0x302C;
inline constexpr std::uint32_t handshake_register = 0x3030;
inline constexpr std::uint32_t attach_enable = 0x3044;
inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::size_t transport_bytes = 0x2842000;
inline constexpr std::uint32_t image_base = 0x4C010;
// A load frame and the image bytes it carries from its byte 16.
inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t payload_bytes = 992;
inline constexpr std::size_t window_image_bytes = 0xE8000 - image_base;  // a 645-frame image

// Anonymous, private, pre-faulted host memory, like the driver's pinned
// buffers.
class PinnedBuffer {
public:
    explicit PinnedBuffer(std::size_t size);
    ~PinnedBuffer();
    PinnedBuffer(const PinnedBuffer&) = delete;
    PinnedBuffer& operator=(const PinnedBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

struct AttachBufferData {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
};

// One tile's image from 0x4C010, before padding.
struct TileImage {
    std::uint32_t tile;
    std::vector<std::uint8_t> bytes;
};

// Deterministic bytes that differ per tile and per position.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint32_t seed);

// The 1 KiB load frames of one tile: index, tile, last-frame flag, zero word,
// 992 payload bytes, 16 bytes of 0xFF. The image is first padded to 0x4134.
std::vector<std::uint8_t> frame_tile(std::uint32_t tile, std::vector<std::uint8_t> image);

// The 16-byte bootloader (j 0x4C010; stop 2; nop; "QBL1") padded to 1 KiB.
std::vector<std::uint8_t> default_bootloader();

// A test tile model: the idle model that also keeps the services the device
// lent it, so that tests can look at tile SRAM directly.
struct ModelProbe {
    qor_sim::TileSram* sram = nullptr;
    qor_sim::TileModel* model = nullptr;
};
qor_sim::SimulatorOptions idle_options(ModelProbe* probe = nullptr);

class SimHost {
public:
    explicit SimHost(qor_sim::SimulatorOptions options = idle_options());

    const qor_kernel_port& port() const { return simulator_.port(); }
    int handle() const { return handle_; }

    // Opens a handle and maps its window. Returns the handle.
    int open_window(const char* path = "/dev/qor0");
    // Device::open: open, map, attach, set ID. Returns the handle.
    int open_device(const char* path = "/dev/qor0");
    // Device::initialize: #3, the ICU reset through the mailbox, #5 to #8.
    void initialize();

    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value) const;
    int ioctl(std::uint64_t request, std::uintptr_t argument) const;
    int attach(std::uint32_t index, const void* address, std::uint32_t size) const;

    // Loader::install_bootloader for `tiles` tiles; true when both kicks
    // cleared the busy bit.
    bool install_bootloader(std::span<const std::uint8_t> padded, std::uint32_t tiles) const;

    // The loader's set-up after the install: transport attached under index
    // 0, exchange buffers parked, CCSR bits cleared, primaries restored.
    void begin_load(PinnedBuffer& transport) const;
    // Writes one batch (exactly 64 images) into the transport.
    static void write_batch(PinnedBuffer& transport, std::span<const TileImage> images);
    // Mark 1 and whether the device took it.
    bool mark(std::uint32_t value = 1) const;
    // Sentinel and final mark; then end_load, whether the device took them
    // or not.
    bool finish_load(PinnedBuffer& transport, std::uint32_t final_mark) const;
    // Exchange registers restored, transport detached: the loader's release,
    // on every path.
    void end_load() const;

    // The whole load of whole batches with the default bootloader; false at
    // the first mark the device does not take.
    bool load(std::span<const TileImage> images);

    // Debug reads as the driver makes them.
    std::uint32_t context_states(std::uint32_t tile) const;
    std::uint32_t execute(std::uint32_t tile, std::uint32_t context, std::uint32_t word) const;  // status
    std::uint32_t read_tile_word(std::uint32_t tile, std::uint32_t context, std::uint32_t address) const;
    std::uint32_t read_pc(std::uint32_t tile, std::uint32_t context) const;

private:
    qor_sim::Simulator simulator_;
    int handle_ = -1;
};

// Standard error written while `action` runs, split into lines.
template <typename Action>
std::vector<std::string> stderr_lines(Action&& action) {
    testing::internal::CaptureStderr();
    action();
    std::istringstream text(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

}  // namespace qor_sim_test
