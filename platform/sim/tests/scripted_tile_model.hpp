// A tile model the tests set by hand: context states and pcs, whether the
// device is quiescent and whether the handshake is acknowledged; it records
// what the device asked of it.
#pragma once

#include <gtest/gtest.h>
#include <qor/sim/simulator.hpp>

#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <array>
#include <vector>

namespace qor_sim_test {

class ScriptedTileModel final : public qor_sim::TileModel {
public:
    // debug_stop sets state 2 after saving the old state, which debug_resume restores only for a
    // context that debug_stop itself stopped.
    struct Context {
        std::uint32_t state = 0;
        std::uint32_t pc = 0;
        bool debug_stopped = false;
        std::uint32_t state_before_stop = 0;
    };

    // quiescent() and handshake_acknowledged() return these as they stand, so a test flips them to
    // steer the device.
    bool quiet = true;
    bool acknowledge = true;
    // Every host_handshake number in call order; started keeps only the tiles of the latest start
    // call.
    std::vector<std::uint32_t> handshakes;
    std::vector<std::uint16_t> started;
    std::uint64_t advances = 0;

    Context& context(std::uint16_t tile, std::uint32_t c) { return tiles_[tile][c]; }

    // Puts every context of every tile back to state 0, pc 0.
    void reset() override { tiles_.assign(qor_sim::tile_count, {}); }
    // Only context 0 of each listed tile is set, to state 1 at tile_start_pc; the other contexts
    // keep their values.
    void start(std::span<const std::uint16_t> tiles) override {
        started.assign(tiles.begin(), tiles.end());
        for (auto tile : tiles) tiles_[tile][0] = Context{.state = 1, .pc = qor_sim::tile_start_pc};
    }
    void host_handshake(std::uint32_t number) override { handshakes.push_back(number); }
    bool handshake_acknowledged() const override { return acknowledge; }
    // Counts calls and fails the test for any budget other than advance_budget.
    void advance(std::uint64_t budget) override {
        EXPECT_EQ(budget, qor_sim::advance_budget);
        ++advances;
    }
    bool quiescent() const override { return quiet; }
    std::uint32_t context_state(std::uint16_t tile, std::uint32_t c) const override { return tiles_[tile][c].state; }
    std::uint32_t context_pc(std::uint16_t tile, std::uint32_t c) const override { return tiles_[tile][c].pc; }
    // A context already in state 2 or above is refused.
    bool debug_stop(std::uint16_t tile, std::uint32_t c) override {
        Context& context = tiles_[tile][c];
        if (context.state >= 2) return false;
        context.state_before_stop = context.state;
        context.state = 2;
        context.debug_stopped = true;
        return true;
    }
    bool debug_resume(std::uint16_t tile, std::uint32_t c) override {
        Context& context = tiles_[tile][c];
        if (!context.debug_stopped) return false;
        context.state = context.state_before_stop;
        context.debug_stopped = false;
        return true;
    }

private:
    std::vector<std::array<Context, qor_sim::contexts_per_tile>> tiles_{qor_sim::tile_count};
};

// Options whose tile model is a ScriptedTileModel, reachable through `model`.
inline qor_sim::SimulatorOptions scripted_options(ScriptedTileModel*& model) {
    qor_sim::SimulatorOptions options;
    // Captures the caller's pointer by reference and sets it to each model made while the
    // simulator owns the model, so that pointer variable must outlive every factory call.
    options.tile_model = [&model](qor_sim::TileServices) -> std::unique_ptr<qor_sim::TileModel> {
        auto made = std::make_unique<ScriptedTileModel>();
        model = made.get();
        return made;
    };
    return options;
}

}  // namespace qor_sim_test
