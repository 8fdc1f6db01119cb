// The real tile model: every started tile's supervisor runs its program word
// by word (tile_core.cpp); sync and sans words meet at one global barrier
// whose generations the host handshake and the exchange epochs hang on
// (synchronisation.cpp); host operations turn a tile's sends into host
// packets served against the attached host pages (host_operations.cpp).
// Everything runs inside the device's port calls, deterministically: the same
// package and host sequence give the same trace.
#pragma once

#include "barrier.hpp"
#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor_sim {

struct TileFault {
    std::uint16_t tile = 0;
    std::uint32_t pc = 0;
    std::uint32_t word = 0;
    std::string reason;
};

class TileMachine final : public TileModel {
public:
    explicit TileMachine(TileServices services);

    void reset() override;
    void start(std::span<const std::uint16_t> tiles) override;
    void host_handshake(std::uint32_t number) override;
    bool handshake_acknowledged() const override;
    void advance(std::uint64_t budget) override;
    bool quiescent() const override;

    std::uint32_t context_state(std::uint16_t tile, std::uint32_t context) const override;
    std::uint32_t context_pc(std::uint16_t tile, std::uint32_t context) const override;
    bool debug_stop(std::uint16_t tile, std::uint32_t context) override;
    bool debug_resume(std::uint16_t tile, std::uint32_t context) override;

    // Every fault since the last reset, in the order raised.
    const std::vector<TileFault>& faults() const { return faults_; }

private:
    enum class Wait : std::uint8_t { none, barrier, host_words };

    struct HostPacket {
        std::uint32_t word0 = 0;
        std::uint32_t word1 = 0;
        std::vector<std::uint32_t> data;
    };

    // A tile's part in one host transfer, from its entry sync to its exit.
    struct HostOperation {
        bool active = false;
        bool owner = false;  // entered by sync 15: the stream opens with the XREQ bitmap
        bool bitmap_taken = false;
        std::optional<std::uint16_t> named;  // the target this owner's bitmap named
        std::vector<std::uint32_t> stream;
        std::size_t parsed = 0;
        std::deque<HostPacket> queued;  // complete packets awaiting the bitmap naming this tile
        std::uint32_t words_served = 0;
        bool read_served = false;  // since the last sync 0
        // The word 0 of the read request with bits 26 and 27 (the zero-byte
        // read of a tile-to-host transfer): nothing may be served after it.
        std::optional<std::uint32_t> closed_by;
        bool synced = false;
    };

    struct Context {
        std::uint8_t state = 0;
        std::uint8_t state_before_stop = 0;
        bool debug_stopped = false;
    };

    struct Tile {
        std::array<Context, contexts_per_tile> contexts{};
        bool started = false;
        std::uint32_t pc = 0;
        std::array<std::uint32_t, 16> registers{};
        std::array<std::uint32_t, 256> specials{};
        Wait wait = Wait::none;
        std::uint64_t arrivals = 0;
        std::optional<std::uint32_t> next_send_address;  // where a send_off continues
        HostOperation host;
    };

    struct HostPhase {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> bitmaps;  // (owner, target)
        std::vector<std::uint16_t> entrants;
    };

    // tile_core.cpp
    void run_tile(std::uint16_t tile, std::uint64_t& steps, std::uint64_t budget);
    void step(std::uint16_t tile);
    bool send(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, bool continued, std::uint32_t count,
              std::uint32_t base, std::uint32_t direction);

    // synchronisation.cpp
    void execute_sync(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, bool waits, std::uint32_t selector);
    bool arrive(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, BarrierKind kind, bool waits);
    static BarrierKind leading_kind(const Generation& generation);
    bool releasable() const;
    bool at_epoch_entry(std::uint16_t tile) const;
    bool holds_stopped_participant(const Generation& generation) const;
    void release_generations(std::uint64_t& steps, std::uint64_t budget);
    void settle_generation(Generation& generation, std::uint64_t number);
    void release(Generation generation, std::uint64_t number, std::uint64_t& steps);
    void run_epoch(std::vector<std::uint16_t> participants, std::uint64_t& steps);
    void check_deadlock();

    // host_operations.cpp
    bool enter_host_operation(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, bool owner);
    bool exit_host_operation(std::uint16_t tile, std::uint32_t pc, std::uint32_t word);
    void host_sync(std::uint16_t tile);
    void finish_host_sync(std::uint16_t tile);
    void take_stream(std::uint16_t tile, std::uint32_t pc, std::uint32_t word);
    void serve(std::uint16_t tile, const HostPacket& packet, std::uint32_t pc, std::uint32_t word);
    void serve_queued(std::uint16_t tile);
    bool named_in_phase(std::uint16_t tile) const;
    void check_host_phase();
    void fault_unserved_host_syncs();
    std::uint32_t host_mux(std::uint16_t tile) const { return 0x600 + (tile & 0x3D); }

    // injected_faults.cpp: true when the injected fault takes the action
    // over (the store is dropped, the tile halts short of state 3).
    bool drop_completion_store(std::uint16_t tile, std::uint32_t pc, std::uint32_t address, std::uint32_t value);
    bool halt_before_completion(std::uint16_t tile, std::uint32_t pc);

    // The word at an address; 0 outside the window, where only fault texts
    // ask (execution checks the address first).
    std::uint32_t fetch(std::uint16_t tile, std::uint32_t address) const {
        return address % 4 == 0 && TileSram::in_window(address, 4) ? services_.sram.load32(tile, address) : 0;
    }
    void fault(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, const std::string& reason);
    void set_state(std::uint16_t tile, std::uint8_t state);
    void update_runnable(std::uint16_t tile);
    bool halted(std::uint16_t tile) const;
    void trace(const std::string& text) const;

    TileServices services_;
    std::vector<Tile> tiles_;
    std::uint32_t started_count_ = 0;
    std::set<std::uint16_t> runnable_;
    GlobalBarrier barrier_;
    std::uint32_t host_tokens_ = 0;
    HostPhase host_phase_;
    std::set<std::uint64_t> deadlocks_reported_;
    std::vector<TileFault> faults_;
    std::uint64_t extra_steps_ = 0;  // host packets served within the current instruction
};

}  // namespace qor_sim
