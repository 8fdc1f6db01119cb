// The seam between the device (kernel driver, registers, loader, debug
// blocks) and tile execution. The device owns tile SRAM, the host buffer
// attachments and the diagnostics sink and lends them to the tile model; it
// calls the model at the execute sentinel, at every write of 1 to the host
// call handshake register 0x3030, after every port call (advance) and from the
// debug interface.
//
// Replacing the model: the device obtains its model from make_tile_model()
// below. Until src/tiles/make_tile_model.cpp exists, the build adds
// src/default_tile_model.cpp, whose factory returns the IdleTileModel ("tiles
// never run"). Adding src/tiles/make_tile_model.cpp (and any other
// src/tiles/*.cpp, picked up by a glob) defines the real factory and drops the
// default one without touching the device or its CMakeLists. IdleTileModel
// stays in the library: the device tests use it to stay independent of tile
// programs.
#pragma once

#include "fault_injection.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qor_sim {

class TileSram;
class HostAttachments;
class Diagnostics;

inline constexpr std::uint32_t contexts_per_tile = 16;
inline constexpr std::uint32_t supervisor_context = 0;
// Where every supervisor starts at the execute sentinel: the bootloader.
inline constexpr std::uint32_t tile_start_pc = 0x4C000;

// Steps the device lets the tiles take per port call; a spent budget ends the
// call and the next call resumes exactly there, so a looping tile program
// cannot hang the host, whose own deadlines then fire.
inline constexpr std::uint64_t advance_budget = 1'000'000;

// What the device lends the tile side. The three references outlive the
// model.
struct TileServices {
    TileSram& sram;               // the package window of every tile
    const HostAttachments& host;  // host memory, attachment by index, present at each moment
    Diagnostics& diagnostics;     // "qor-sim:" lines on standard error and the trace
    InjectedFault fault = InjectedFault::none;  // the tile faults act in the model
};

class TileModel {
public:
    virtual ~TileModel() = default;

    // Device reset: every context state 0 with pc, registers and specials 0;
    // barriers, handshake tokens and the fault list cleared. SRAM is cleared
    // by the device itself.
    virtual void reset() = 0;

    // Execute sentinel: the supervisor of each listed tile (ascending physical
    // ids) enters state 1 at pc tile_start_pc, registers and specials 0. Tiles
    // not listed stay inactive.
    virtual void start(std::span<const std::uint16_t> tiles) = 0;

    // The host wrote 1 to 0x3030 while it read 0 (the device refuses other
    // values, writes while it reads 1 and writes before the final mark).
    // `number` counts these writes from the final mark: 0 is the
    // session-start rendezvous, which releases nothing; every later write
    // grants one host token. A token with no HOST generation left is the
    // model's to refuse ("handshake overrun").
    virtual void host_handshake(std::uint32_t number) = 0;

    // Asked at quiescence while 0x3030 reads 1: true when the device should
    // acknowledge the last handshake write (write 0x3030 = 0).
    virtual bool handshake_acknowledged() const = 0;

    // Releases barrier generations and runs tiles for at most `budget` steps.
    virtual void advance(std::uint64_t budget) = 0;

    // No started tile is runnable (each waits, is stopped or has completed).
    virtual bool quiescent() const = 0;

    // Debug interface. Context state 0 to 3 and the pc of the word the
    // context executes next (a stopped or completed context: the word it
    // stopped on). Tiles are below the modelled tile count, contexts below 16.
    virtual std::uint32_t context_state(std::uint16_t tile, std::uint32_t context) const = 0;
    virtual std::uint32_t context_pc(std::uint16_t tile, std::uint32_t context) const = 0;

    // A debug stop request: a context in state 0 or 1 moves to state 2 at
    // once, remembering the state it left; true when it moved. Contexts in
    // state 2 or 3 are unaffected (false).
    virtual bool debug_stop(std::uint16_t tile, std::uint32_t context) = 0;

    // Withdraws a debug stop: a debug-stopped context returns to the state it
    // left; true when it did. A context stopped by a fault or by `stop 2`, or
    // not stopped at all, is unchanged (false).
    virtual bool debug_resume(std::uint16_t tile, std::uint32_t context) = 0;
};

// The device's tile model (see the top of this file for how it is chosen).
std::unique_ptr<TileModel> make_tile_model(TileServices services);

}  // namespace qor_sim
