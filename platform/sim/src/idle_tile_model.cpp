/*
 * Holds each tile's contexts as plain state, pc and debug-stop values that change only through
 * reset, start, debug_stop and debug_resume.
 */
#include "idle_tile_model.hpp"

namespace qor_sim {

IdleTileModel::IdleTileModel() : tiles_(tile_count) {}

void IdleTileModel::reset() {
    tiles_.assign(tile_count, Tile{});
}

void IdleTileModel::start(std::span<const std::uint16_t> tiles) {
    for (std::uint16_t tile : tiles) {
        // Only the supervisor context enters state 1; the tile's other contexts keep their values.
        tiles_[tile][supervisor_context] = Context{.state = 1, .pc = tile_start_pc};
    }
}

std::uint32_t IdleTileModel::context_state(std::uint16_t tile, std::uint32_t context) const {
    return tiles_[tile][context].state;
}

std::uint32_t IdleTileModel::context_pc(std::uint16_t tile, std::uint32_t context) const {
    return tiles_[tile][context].pc;
}

bool IdleTileModel::debug_stop(std::uint16_t tile, std::uint32_t context) {
    Context& c = tiles_[tile][context];
    // State 2 or higher refuses the stop; the state before it is saved for resume.
    if (c.state >= 2) return false;
    c.state_before_stop = c.state;
    c.state = 2;
    c.debug_stopped = true;
    return true;
}

bool IdleTileModel::debug_resume(std::uint16_t tile, std::uint32_t context) {
    Context& c = tiles_[tile][context];
    // Only a stop made by debug_stop can be resumed, not a state 2 reached otherwise.
    if (!c.debug_stopped) return false;
    c.state = c.state_before_stop;
    c.debug_stopped = false;
    return true;
}

}  // namespace qor_sim
