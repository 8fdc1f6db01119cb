// The default direct package through the kernel port, as the driver and the
// runner drive it: the 1472-tile load, the session start with its two pages
// (attach order [1, 0]), the three phases of the call "graph", the final
// write, the completion reads and the release. The first step the device
// does not answer ends the host's part there; what the host holds is
// released on every path, last attached first, and the device closed.
#pragma once

#include <qor/sim/simulator.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor_sim_test {

struct DirectRun {
    // The step the device did not answer or refused ("load", "session start
    // mark", "session start wait", "detach all", "attach page N", "session
    // start", "phase N"); empty when none.
    std::string failed_step;
    std::vector<std::uint8_t> output;  // host bytes 128 to 191 after the last phase
    // Tile 0, the completion tile, read after the host's part as the runner
    // reads it: its supervisor state and the completion word at 0x58080.
    std::uint32_t completion_state = 0;
    std::uint32_t completion_word = 0;
    std::vector<std::uint32_t> states;  // every tile's supervisor state at the end
    std::vector<std::string> errors;    // standard error lines of the whole run
};

DirectRun run_default_direct(std::span<const std::uint8_t> input, qor_sim::SimulatorOptions options);

}  // namespace qor_sim_test
