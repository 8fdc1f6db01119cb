// The default direct package through the kernel port, as the host drives it:
// load of all 1472 tiles, the session start, the three call phases and the
// final write. Every supervisor completes in state 3, the output equals the
// input, and a second run gives the same dev and exec trace lines.
#include "sim_host.hpp"
#include "tiles_default_image.hpp"

#include <qor/sim/simulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace qor_sim_test;

// Reads the register until its low 16 bits read `expected` (each read lets
// the device advance); the last value read.
std::uint32_t wait_for(const SimHost& host, std::uint32_t offset, std::uint32_t expected) {
    std::uint32_t value = host.read(offset);
    for (int i = 0; i < 100 && (value & 0xFFFF) != expected; ++i) value = host.read(offset);
    return value & 0xFFFF;
}

struct RunResult {
    std::vector<std::uint8_t> output;
    std::uint32_t completion_state = 0;
    std::uint32_t completion_word = 0;
    std::vector<std::uint32_t> states;  // supervisor state of every tile
};

RunResult run_default(const std::vector<std::uint8_t>& input, const std::string& trace_path) {
    qor_sim::SimulatorOptions options;
    options.trace_path = trace_path;
    SimHost host(options);
    host.open_device();
    host.initialize();
    std::vector<TileImage> images;
    for (std::uint16_t t = 0; t < 1472; ++t) images.push_back({t, tiles_test::default_direct_image(t)});
    EXPECT_TRUE(host.load(images));

    PinnedBuffer arena(8192);
    host.write(attach_enable, 0x800);
    EXPECT_TRUE(host.mark(1));
    EXPECT_EQ(wait_for(host, handshake_register, 0), 0u);
    EXPECT_EQ(host.ioctl(request::detach_all, 0), 0);
    host.write(attach_enable, 0x800);
    EXPECT_EQ(host.attach(1, arena.data() + 4096, 4096), 0);
    host.write(attach_enable, 0x800);
    EXPECT_EQ(host.attach(0, arena.data(), 4096), 0);
    host.write(handshake_register, 1);
    EXPECT_EQ(wait_for(host, handshake_register, 0), 0u) << "session start";

    std::memcpy(arena.data() + 64, input.data(), input.size());
    std::memset(arena.data() + 128, 0xA5, 64);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int phase = 0; phase < 3; ++phase) {
        EXPECT_EQ(wait_for(host, handshake_register, 0), 0u);
        host.write(handshake_register, 1);
        EXPECT_EQ(wait_for(host, handshake_register, 0), 0u) << "phase " << phase;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    RunResult result;
    result.output.assign(arena.data() + 128, arena.data() + 192);
    host.write(handshake_register, 1);  // the final write, not awaited

    for (int i = 0; i < 100 && (host.context_states(0) & 3) != 3; ++i) {
    }
    result.completion_state = host.context_states(0) & 3;
    result.completion_word = host.read_tile_word(0, 0, 0x58080);
    for (std::uint32_t t = 0; t < 1472; ++t) result.states.push_back(host.context_states(t) & 3);
    EXPECT_EQ(host.ioctl(request::detach_buffer, 0), 0);
    EXPECT_EQ(host.ioctl(request::detach_buffer, 1), 0);
    return result;
}

std::vector<std::string> device_lines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("dev ") || line.starts_with("exec ")) lines.push_back(line);
    }
    return lines;
}

TEST(TilesDevice, DefaultDirectPackageCompletesAndTracesTheSameTwice) {
    std::vector<std::uint8_t> input(64);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(0x3C ^ (i * 13));
    const auto directory = std::filesystem::temp_directory_path();
    const std::string first_trace = (directory / ("tiles-device-a-" + std::to_string(::getpid()))).string();
    const std::string second_trace = (directory / ("tiles-device-b-" + std::to_string(::getpid()))).string();

    const RunResult first = run_default(input, first_trace);
    EXPECT_EQ(first.output, input);
    EXPECT_EQ(first.completion_state, 3u);
    EXPECT_EQ(first.completion_word, 1u);
    EXPECT_EQ(std::count(first.states.begin(), first.states.end(), 3u), 1472);

    const RunResult second = run_default(input, second_trace);
    EXPECT_EQ(second.output, input);
    const auto first_lines = device_lines(first_trace);
    const auto second_lines = device_lines(second_trace);
    EXPECT_GT(first_lines.size(), 1472u * 20);
    EXPECT_TRUE(first_lines == second_lines);
    std::filesystem::remove(first_trace);
    std::filesystem::remove(second_trace);
}

}  // namespace
