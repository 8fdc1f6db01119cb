// sync and sans against the one global barrier. sync 1 and sans 1 are FOLLOW
// arrivals (sans 1 does not wait), sync 3 an EXCH arrival, sync 7 and sync 15
// HOST arrivals that also open or close a host operation; sync 0 waits only
// for the tile's own host traffic. An EXCH generation is released as soon as
// it is complete, a HOST generation once a host token (a handshake write) is
// there as well. Releasing a generation whose waiting tiles stopped on their
// plan's own sync 3 runs an exchange epoch among them; a debug-stopped
// participant holds that release until it is resumed.
#include "exchange_epoch.hpp"
#include "text.hpp"
#include "tile_machine.hpp"

#include <qor/isa/instruction.hpp>

#include <algorithm>

namespace qor_sim {
namespace {

constexpr std::uint32_t exchange_entry_word = 0x41800003;
constexpr std::uint32_t return_word = 0x43A00000;

const char* kind_name(BarrierKind kind) {
    switch (kind) {
        case BarrierKind::follow: return "FOLLOW";
        case BarrierKind::exchange: return "EXCH";
        case BarrierKind::host: return "HOST";
    }
    return "?";
}

bool starts_epoch(std::uint32_t word) {
    if (word == return_word) return true;
    const auto decoded = qor_platform_isa::decode(word);
    if (!decoded) return false;
    using qor_platform_isa::Op;
    switch (decoded->instruction->op) {
        case Op::delay:
        case Op::delay_pic:
        case Op::delay_xpic:
        case Op::send:
        case Op::send_off: return true;
        default: return false;
    }
}

}  // namespace

// The kind of the lowest-numbered non-FOLLOW arrival.
BarrierKind TileMachine::leading_kind(const Generation& generation) {
    if (generation.leaders.empty()) return BarrierKind::follow;
    return std::min_element(generation.leaders.begin(), generation.leaders.end())->second;
}

void TileMachine::execute_sync(std::uint16_t id, std::uint32_t pc, std::uint32_t word, bool waits,
                               std::uint32_t selector) {
    Tile& tile = tiles_[id];
    if (!waits) {  // sans
        if (selector == 0) {
            tile.pc = pc + 4;
        } else if (selector == 1) {
            if (arrive(id, pc, word, BarrierKind::follow, false)) tile.pc = pc + 4;
        } else {
            fault(id, pc, word, text("sans selector ", selector, " is not supported"));
        }
        return;
    }
    switch (selector) {
        case 0:
            if (tile.host.active) {
                host_sync(id);
            } else {
                tile.pc = pc + 4;
            }
            return;
        case 1: arrive(id, pc, word, BarrierKind::follow, true); return;
        case 3:
            if (tile.host.active) {
                fault(id, pc, word, "exchange barrier inside a host operation");
                return;
            }
            arrive(id, pc, word, BarrierKind::exchange, true);
            return;
        case 7:
            if (tile.host.active) {
                if (exit_host_operation(id, pc, word) && arrive(id, pc, word, BarrierKind::host, true)) {
                    barrier_.at(tile.arrivals).host_exit = true;
                }
                return;
            }
            if (enter_host_operation(id, pc, word, false)) arrive(id, pc, word, BarrierKind::host, true);
            return;
        case 15:
            if (tile.host.active) {
                fault(id, pc, word, "sync 15 inside a host operation");
                return;
            }
            if (enter_host_operation(id, pc, word, true)) arrive(id, pc, word, BarrierKind::host, true);
            return;
        default: fault(id, pc, word, text("sync selector ", selector, " is not supported"));
    }
}

bool TileMachine::arrive(std::uint16_t id, std::uint32_t pc, std::uint32_t word, BarrierKind kind, bool waits) {
    Tile& tile = tiles_[id];
    const std::uint64_t generation = tile.arrivals + 1;
    if (generation > barrier_.oldest_unreleased() + 1) {
        fault(id, pc, word,
              text("barrier overrun: arrival at generation ", generation, " while generation ",
                   barrier_.oldest_unreleased(), " is unreleased"));
        return false;
    }
    tile.arrivals = generation;
    Generation& record = barrier_.at(generation);
    ++record.arrivals;
    if (kind != BarrierKind::follow) record.leaders.emplace_back(id, kind);
    if (waits) {
        record.waiting.push_back(id);
        tile.wait = Wait::barrier;
        update_runnable(id);
    }
    return true;
}

bool TileMachine::releasable() const {
    const std::uint64_t oldest = barrier_.oldest_unreleased();
    if (!barrier_.complete(oldest)) return false;
    const Generation& record = *barrier_.find(oldest);
    if (holds_stopped_participant(record)) return false;
    return leading_kind(record) != BarrierKind::host || host_tokens_ > 0;
}

// A tile that waits on its plan's own sync 3 takes part in the epoch the
// release starts.
bool TileMachine::at_epoch_entry(std::uint16_t id) const {
    const std::uint32_t pc = tiles_[id].pc;
    return fetch(id, pc) == exchange_entry_word && TileSram::in_window(pc + 4, 4) && starts_epoch(fetch(id, pc + 4));
}

// An epoch runs all its participants from one common cycle 0, so a
// participant that is debug-stopped at its sync 3 holds the release until its
// resume: it neither misses its epoch nor runs one while stopped.
bool TileMachine::holds_stopped_participant(const Generation& record) const {
    if (leading_kind(record) != BarrierKind::exchange) return false;
    return std::any_of(record.waiting.begin(), record.waiting.end(), [&](std::uint16_t id) {
        return tiles_[id].contexts[supervisor_context].debug_stopped && tiles_[id].wait == Wait::barrier &&
               at_epoch_entry(id);
    });
}

void TileMachine::release_generations(std::uint64_t& steps, std::uint64_t budget) {
    while (steps < budget) {
        const std::uint64_t oldest = barrier_.oldest_unreleased();
        if (!barrier_.complete(oldest)) return;
        Generation& record = barrier_.at(oldest);
        if (!record.checked) settle_generation(record, oldest);
        if (holds_stopped_participant(record)) return;
        if (record.kind == BarrierKind::host) {
            if (host_tokens_ == 0) return;
            --host_tokens_;
        }
        release(barrier_.release_oldest(), oldest, steps);
    }
}

// Decides a complete generation's kind once: the lowest-numbered non-FOLLOW
// arrival leads and arrivals of the other kind fault; a generation without a
// leader faults every tile. A generation that closes host operations also
// closes the host phase, whose bitmap and role checks run here.
void TileMachine::settle_generation(Generation& record, std::uint64_t number) {
    record.checked = true;
    record.kind = leading_kind(record);
    trace(text("generation ", number, " complete: ", kind_name(record.kind)));
    if (record.leaders.empty()) {
        for (std::uint16_t id = 0; id < tile_count; ++id) {
            if (tiles_[id].started && !halted(id)) {
                fault(id, tiles_[id].pc, fetch(id, tiles_[id].pc), text("barrier ", number, " has no leader"));
            }
        }
        return;
    }
    for (const auto& [id, kind] : record.leaders) {
        if (kind != record.kind) {
            fault(id, tiles_[id].pc, fetch(id, tiles_[id].pc), text("tiles disagree at barrier ", number));
        }
    }
    if (record.host_exit) check_host_phase();
}

void TileMachine::release(Generation record, std::uint64_t number, std::uint64_t& steps) {
    trace(text("release generation ", number, ": ", kind_name(record.kind)));
    std::sort(record.waiting.begin(), record.waiting.end());
    std::vector<std::uint16_t> participants;
    for (std::uint16_t id : record.waiting) {
        Tile& tile = tiles_[id];
        if (halted(id) || tile.wait != Wait::barrier) continue;
        tile.wait = Wait::none;
        if (record.kind == BarrierKind::exchange && at_epoch_entry(id)) {
            participants.push_back(id);
        } else {
            tile.pc += 4;
            update_runnable(id);
        }
    }
    if (!participants.empty()) run_epoch(std::move(participants), steps);
}

// The epoch-start checks (0xA6 = 1, 0xA4 = 0xA7 = 0, as the control program
// sets them before every exchange plan) come first; a participant failing
// them keeps the whole epoch from moving data.
void TileMachine::run_epoch(std::vector<std::uint16_t> participants, std::uint64_t& steps) {
    std::vector<EpochParticipant> running;
    bool start_fault = false;
    for (std::uint16_t id : participants) {
        const Tile& tile = tiles_[id];
        const std::uint32_t a6 = tile.specials[0xA6], a4 = tile.specials[0xA4], a7 = tile.specials[0xA7];
        if (a6 != 1 || a4 != 0 || a7 != 0) {
            fault(id, tile.pc, exchange_entry_word,
                  text("exchange epoch starts with specials 0xA6 = ", a6, ", 0xA4 = ", a4, ", 0xA7 = ", a7,
                       " (expected 1, 0, 0)"));
            start_fault = true;
            continue;
        }
        running.push_back({id, tile.pc + 4});
    }
    const EpochResult result = run_exchange_epoch(running, services_.sram, !start_fault);
    steps += result.steps;
    trace(text("epoch: ", running.size(), " tiles, horizon ", result.horizon, ", ", result.faults.size(), " faults"));
    if (services_.diagnostics.tracing()) {
        for (const std::string& line : result.schedule) trace("epoch " + line);
    }
    for (const EpochFault& f : result.faults) fault(f.tile, f.pc, f.word, f.reason);
    for (std::size_t i = 0; i < running.size(); ++i) {
        const std::uint16_t id = running[i].tile;
        if (halted(id)) continue;
        tiles_[id].pc = result.return_pcs[i];
        update_runnable(id);
    }
}

// At quiescence: a generation that still waits for a tile that can no longer
// arrive (completed, faulted or stopped) will never complete. One line per
// generation; the waiting tiles stay in state 1.
void TileMachine::check_deadlock() {
    for (std::uint64_t number : {barrier_.oldest_unreleased(), barrier_.oldest_unreleased() + 1}) {
        const Generation* record = barrier_.find(number);
        if (record == nullptr || barrier_.complete(number) || deadlocks_reported_.contains(number)) continue;
        for (std::uint16_t id = 0; id < tile_count; ++id) {
            if (!tiles_[id].started || !halted(id) || tiles_[id].arrivals >= number) continue;
            deadlocks_reported_.insert(number);
            services_.diagnostics.refuse(
                text("barrier generation ", number),
                text("deadlock: tile ", id, " stopped in state ", tiles_[id].contexts[supervisor_context].state,
                     " before arriving; ", record->waiting.size(), " tiles wait"));
            break;
        }
    }
}

}  // namespace qor_sim
