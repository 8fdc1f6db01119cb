// The model's life cycle and the device's view of it: reset, the execute
// sentinel, the advance loop with its per-call budget, quiescence, the
// handshake tokens and the debug interface's context states.
#include "tile_machine.hpp"

#include "text.hpp"

namespace qor_sim {

// Sizes the tile table at tile_count default tiles; none is started, so runnable_ stays empty
// until start() is called.
TileMachine::TileMachine(TileServices services) : services_(services), tiles_(tile_count) {}

// Returns every member to its constructed state, so faults() afterwards only covers faults raised
// after this call. The barrier is reset to zero participants until start() counts the started
// tiles.
void TileMachine::reset() {
    tiles_.assign(tile_count, Tile{});
    started_count_ = 0;
    runnable_.clear();
    barrier_.reset(0);
    host_tokens_ = 0;
    host_phase_ = {};
    deadlocks_reported_.clear();
    faults_.clear();
    extra_steps_ = 0;
}

// Each listed tile is rebuilt from a fresh Tile, so its registers, host operation and send address
// are cleared. Its supervisor starts in state 1 at tile_start_pc, and update_runnable adds it
// because its wait is none.
void TileMachine::start(std::span<const std::uint16_t> tiles) {
    for (std::uint16_t id : tiles) {
        Tile& tile = tiles_[id];
        tile = Tile{};
        tile.started = true;
        tile.contexts[supervisor_context].state = 1;
        tile.pc = tile_start_pc;
        update_runnable(id);
    }
    // Counts over the whole table rather than using tiles.size(), so a tile listed twice counts
    // once. Tiles started by an earlier call and never reset also count toward the barrier's size.
    started_count_ = 0;
    for (const Tile& tile : tiles_) started_count_ += tile.started ? 1 : 0;
    barrier_.reset(started_count_);
    trace(text("start ", tiles.size(), " tiles at ", hex(tile_start_pc)));
}

// Each release runs before the lowest-numbered runnable tile, so the order of
// work, and with it the trace, does not depend on how the host's polls split
// the calls.
void TileMachine::advance(std::uint64_t budget) {
    // steps is shared by the releases and the tile runs of this call. run_tile checks the budget
    // before each instruction and adds one plus the host packets served, so one call can end
    // slightly past the budget.
    std::uint64_t steps = 0;
    while (true) {
        release_generations(steps, budget);
        // The loop ends when the budget is spent, or when nothing is runnable after releasing
        // every generation that can be released.
        if (steps >= budget || runnable_.empty()) break;
        // runnable_ is an ordered set, so begin() is the lowest-numbered runnable tile; it runs
        // until it leaves the set or the budget is spent.
        run_tile(*runnable_.begin(), steps, budget);
    }
    // Unserved host syncs and deadlocks are only judged once no tile can run and no generation can
    // be released.
    if (quiescent()) {
        fault_unserved_host_syncs();
        check_deadlock();
    }
}

bool TileMachine::quiescent() const {
    return runnable_.empty() && !releasable();
}

// Handshake 0 is only a rendezvous and adds no token. Any other number needs a started tile that
// is not halted. A debug-stopped tile still counts as live, because halted() excludes it.
void TileMachine::host_handshake(std::uint32_t number) {
    if (number == 0) {
        trace("handshake 0: rendezvous");
        return;
    }
    bool live = false;
    for (std::uint16_t id = 0; id < tile_count && !live; ++id) live = tiles_[id].started && !halted(id);
    if (!live) {
        services_.diagnostics.refuse(text("handshake ", number), "handshake overrun: no host barrier generation left");
        return;
    }
    ++host_tokens_;
    trace(text("handshake ", number, ": host token"));
}

// This is true when every started supervisor has reached state 3, which also holds when no tile
// was started. Otherwise the oldest unreleased barrier generation must be complete and lead with
// the host kind.
bool TileMachine::handshake_acknowledged() const {
    bool all_completed = true;
    for (const Tile& tile : tiles_) {
        all_completed = all_completed && (!tile.started || tile.contexts[supervisor_context].state == 3);
    }
    if (all_completed) return true;
    const std::uint64_t oldest = barrier_.oldest_unreleased();
    return barrier_.complete(oldest) && leading_kind(*barrier_.find(oldest)) == BarrierKind::host;
}

std::uint32_t TileMachine::context_state(std::uint16_t tile, std::uint32_t context) const {
    return tiles_[tile].contexts[context].state;
}

// Only the supervisor's pc is modelled; every other context reports 0.
std::uint32_t TileMachine::context_pc(std::uint16_t tile, std::uint32_t context) const {
    return context == supervisor_context ? tiles_[tile].pc : 0;
}

// Stops only a context in state 0 or 1 and remembers that state for debug_resume; a stopped or
// completed context is refused.
bool TileMachine::debug_stop(std::uint16_t tile, std::uint32_t context) {
    Context& c = tiles_[tile].contexts[context];
    if (c.state >= 2) return false;
    c.state_before_stop = c.state;
    c.state = 2;
    c.debug_stopped = true;
    update_runnable(tile);
    return true;
}

// Only a debug stop can be undone. A fault stop leaves debug_stopped false, so it is refused here.
bool TileMachine::debug_resume(std::uint16_t tile, std::uint32_t context) {
    Context& c = tiles_[tile].contexts[context];
    if (!c.debug_stopped) return false;
    c.state = c.state_before_stop;
    c.debug_stopped = false;
    update_runnable(tile);
    return true;
}

// Every fault is recorded and reported, but only the first one changes the tile, so the pc keeps
// the first faulting word. A debug-stopped supervisor that faults becomes fault-stopped, and
// debug_resume then refuses it.
void TileMachine::fault(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, const std::string& reason) {
    faults_.push_back({tile, pc, word, reason});
    services_.diagnostics.tile_fault(tile, pc, word, reason);
    Tile& t = tiles_[tile];
    Context& supervisor = t.contexts[supervisor_context];
    if (supervisor.state == 2 && !supervisor.debug_stopped) return;  // already stopped by an earlier fault
    supervisor.state = 2;
    supervisor.debug_stopped = false;
    t.pc = pc;
    t.wait = Wait::none;
    update_runnable(tile);
}

void TileMachine::set_state(std::uint16_t tile, std::uint8_t state) {
    tiles_[tile].contexts[supervisor_context].state = state;
    update_runnable(tile);
}

// Keeps the invariant that runnable_ holds exactly the started tiles whose supervisor is in state
// 1 and waits on nothing.
void TileMachine::update_runnable(std::uint16_t tile) {
    const Tile& t = tiles_[tile];
    if (t.started && t.contexts[supervisor_context].state == 1 && t.wait == Wait::none) {
        runnable_.insert(tile);
    } else {
        runnable_.erase(tile);
    }
}

// State 3 is a completed program, and state 2 without debug_stopped is a fault stop; a debug stop
// does not count as halted.
bool TileMachine::halted(std::uint16_t tile) const {
    const Context& supervisor = tiles_[tile].contexts[supervisor_context];
    return supervisor.state == 3 || (supervisor.state == 2 && !supervisor.debug_stopped);
}

void TileMachine::trace(const std::string& line) const {
    if (services_.diagnostics.tracing()) services_.diagnostics.trace("dev", line);
}

}  // namespace qor_sim
