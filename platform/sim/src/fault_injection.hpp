// Faults the simulator injects on purpose, so that tests can prove the host
// survives each one. The setting QOR_SIMULATOR_FAULT (SimulatorOptions::fault)
// names at most one; each acts deterministically and writes one line
// "qor-sim: injected fault {name}: {what}" when it acts.
//
//   mark-never-taken              the mark announcing a load's first batch
//                                 stays unread
//   handshake-never-acknowledged  0x3030 never returns to 0 after the
//                                 session-start write of 1
//   tile-never-completes          tile 0's supervisor (the completion tile of
//                                 a package on logical tile 0) stops in state
//                                 2 on its completion trap word instead of
//                                 entering state 3
//   completion-not-stored         tile 0's completion store, the store right
//                                 before its `stop 3`, is dropped; the tile
//                                 still reaches state 3
//   attach-refused                attaching host buffer index 0 once the
//                                 device runs (a session page) fails with
//                                 ENOMEM
//
// An empty setting injects nothing; an unknown name writes one "qor-sim:"
// line, the name quoted, and injects nothing, so the port keeps working.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor_sim {

class Diagnostics;

enum class InjectedFault : std::uint8_t {
    none,
    mark_never_taken,
    handshake_never_acknowledged,
    tile_never_completes,
    completion_not_stored,
    attach_refused,
};

// The tile whose completion the tile faults take away.
inline constexpr std::uint16_t injected_completion_tile = 0;

std::string_view fault_name(InjectedFault fault);

// The fault a setting names, or none with a line for a name it does not know.
InjectedFault injected_fault(std::string_view setting, Diagnostics& diagnostics);

}  // namespace qor_sim
