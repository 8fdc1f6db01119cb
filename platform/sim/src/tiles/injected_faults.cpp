// The injected faults that act inside a tile (src/fault_injection.hpp): the
// completion tile either halts on its completion trap word without entering
// state 3, or loses its completion store, recognised as the store that
// directly precedes its `stop 3`, and still completes.
#include "tile_machine.hpp"

#include "text.hpp"

#include <qor/isa/instruction.hpp>

namespace qor_sim {

bool TileMachine::drop_completion_store(std::uint16_t tile, std::uint32_t pc, std::uint32_t address,
                                        std::uint32_t value) {
    if (services_.fault != InjectedFault::completion_not_stored || tile != injected_completion_tile) return false;
    const auto next = qor_platform_isa::decode(fetch(tile, pc + 4));
    if (!next || next->instruction->op != qor_platform_isa::Op::stop_3) return false;
    services_.diagnostics.injected(services_.fault, text("tile ", tile, " store of ", hex(value), " to ", hex(address),
                                                         " dropped before its completion trap"));
    return true;
}

bool TileMachine::halt_before_completion(std::uint16_t tile, std::uint32_t pc) {
    if (services_.fault != InjectedFault::tile_never_completes || tile != injected_completion_tile) return false;
    services_.diagnostics.injected(services_.fault,
                                   text("tile ", tile, " halts in state 2 at its completion trap ", hex(pc)));
    set_state(tile, 2);
    return true;
}

}  // namespace qor_sim
