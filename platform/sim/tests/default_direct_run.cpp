/*
 * Runs the default direct package on a simulated device and records what happened.
 * run_default_direct opens and initialises a SimHost and loads 1472 tile images. It then hands the
 * session to drive_session, which stops at the first step the device does not answer. Whatever the
 * session reached, the completion tile's state and word and every tile's state are read
 * afterwards, attached pages are detached last-first, and the window is unmapped and the handle
 * closed. Standard error of the whole run is captured into the result.
 */
#include "default_direct_run.hpp"

#include "sim_host.hpp"
#include "tiles_default_image.hpp"

#include <atomic>
#include <cstring>

namespace qor_sim_test {
namespace {

// Reads the register until its low 16 bits read 0 (each read lets the device
// advance); whether they did.
bool wait_for_zero(const SimHost& host, std::uint32_t offset) {
    // Gives up after 100 reads, so a device that never clears the register makes the caller report
    // a step instead of hanging.
    for (int i = 0; i < 100; ++i) {
        if ((host.read(offset) & 0xFFFF) == 0) return true;
    }
    return false;
}

// Everything from the session start to the final write; the step that
// failed, or empty. Pages attached here are recorded in `attached`.
std::string drive_session(const SimHost& host, PinnedBuffer& arena, std::span<const std::uint8_t> input,
                          std::vector<std::uint32_t>& attached, std::vector<std::uint8_t>& output) {
    host.write(attach_enable, 0x800);
    if (!host.mark(1)) return "session start mark";
    if (!wait_for_zero(host, handshake_register)) return "session start wait";
    if (host.ioctl(request::detach_all, 0) != 0) return "detach all";
    // Page N is the 4096 bytes at arena offset 4096·N: page 0 holds input (byte 64) and output
    // (byte 128), page 1 holds the command word.
    for (std::uint32_t page : {1u, 0u}) {
        // One attach uses up the 0x800 enable, so it is written again before each page.
        host.write(attach_enable, 0x800);
        if (host.attach(page, arena.data() + 4096 * page, 4096) != 0) return "attach page " + std::to_string(page);
        // Recorded only after a successful attach, so the release loop detaches exactly what was
        // attached.
        attached.push_back(page);
    }
    host.write(handshake_register, 1);
    if (!wait_for_zero(host, handshake_register)) return "session start";

    std::memcpy(arena.data() + 64, input.data(), input.size());
    // Output bytes are poisoned with 0xA5 so any the device leaves unwritten stay recognisable.
    std::memset(arena.data() + 128, 0xA5, 64);
    std::memset(arena.data() + 4096, 0, 4);  // command 0
    // Orders the host's writes to the arena before the handshake writes that tell the device to
    // read them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int phase = 0; phase < 3; ++phase) {
        if (!wait_for_zero(host, handshake_register)) return "phase " + std::to_string(phase);
        host.write(handshake_register, 1);
        if (!wait_for_zero(host, handshake_register)) return "phase " + std::to_string(phase);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    output.assign(arena.data() + 128, arena.data() + 192);
    host.write(handshake_register, 1);  // the final write, not awaited
    return {};
}

}  // namespace

DirectRun run_default_direct(std::span<const std::uint8_t> input, qor_sim::SimulatorOptions options) {
    DirectRun run;
    run.errors = stderr_lines([&] {
        SimHost host(std::move(options));
        const int handle = host.open_device();
        host.initialize();
        std::vector<TileImage> images;
        for (std::uint16_t t = 0; t < 1472; ++t) images.push_back({t, tiles_test::default_direct_image(t)});
        PinnedBuffer arena(8192);
        std::vector<std::uint32_t> attached;
        // A failed load skips the session, leaving output and attached empty; the reads and
        // release below still run.
        run.failed_step = host.load(images) ? drive_session(host, arena, input, attached, run.output) : "load";

        // Polls up to 100 times for both low state bits of tile 0; the state read next is recorded
        // either way.
        for (int i = 0; i < 100 && (host.context_states(0) & 3) != 3; ++i) {
        }
        run.completion_state = host.context_states(0) & 3;
        run.completion_word = host.read_tile_word(0, 0, tiles_test::completion_address(0));
        for (std::uint32_t t = 0; t < 1472; ++t) run.states.push_back(host.context_states(t) & 3);

        // Reverse order detaches page 0 first, then page 1.
        for (auto page = attached.rbegin(); page != attached.rend(); ++page) {
            host.ioctl(request::detach_buffer, *page);
        }
        host.port().unmap_window(host.port().context, handle);
        host.port().close(host.port().context, handle);
    });
    return run;
}

}  // namespace qor_sim_test
