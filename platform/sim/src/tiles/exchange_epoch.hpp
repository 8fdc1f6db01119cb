// One exchange epoch, run as a single step at the release of its barrier
// generation. Every participant's words from the one after its `sync 3` up
// to its first return word are laid on a common cycle timeline (pass 1); the
// receivers' windows capture the senders' bus words by mux and cycle and the
// fault list F1-F7 is checked (pass 2); only an epoch without any fault moves
// data, in cycle order (pass 3).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor_sim {

class TileSram;

struct EpochParticipant {
    std::uint16_t tile = 0;
    std::uint32_t program = 0;  // address of the word after the tile's sync 3
};

struct EpochFault {
    std::uint16_t tile = 0;
    std::uint32_t pc = 0;
    std::uint32_t word = 0;
    std::string reason;  // F1 to F7 faults begin with their code
};

struct EpochResult {
    std::vector<EpochFault> faults;
    // Per participant, in input order: the address of its return word.
    std::vector<std::uint32_t> return_pcs;
    std::uint64_t horizon = 0;          // the largest end cycle
    std::uint64_t steps = 0;            // words walked and words moved
    std::vector<std::string> schedule;  // one trace text per participant and per receive
};

// `participants` are distinct tiles in ascending order. SRAM changes only
// when the result has no fault and `move_data` holds (the caller clears it
// when a participant already failed its epoch-start checks).
EpochResult run_exchange_epoch(std::span<const EpochParticipant> participants, TileSram& sram, bool move_data = true);

}  // namespace qor_sim
