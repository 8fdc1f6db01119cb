// A tile model in which tiles never run: a started supervisor stays in state
// 1 at its start pc, the device is always quiescent and every handshake write
// is acknowledged at once. Context states, debug stops and resumes are kept
// as the debug interface expects. The device tests use it to check the
// device on its own, independent of tile programs.
#pragma once

#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <array>
#include <vector>

namespace qor_sim {

class IdleTileModel final : public TileModel {
public:
    IdleTileModel();

    void reset() override;
    void start(std::span<const std::uint16_t> tiles) override;
    void host_handshake(std::uint32_t) override {}
    bool handshake_acknowledged() const override { return true; }
    void advance(std::uint64_t) override {}
    bool quiescent() const override { return true; }

    std::uint32_t context_state(std::uint16_t tile, std::uint32_t context) const override;
    std::uint32_t context_pc(std::uint16_t tile, std::uint32_t context) const override;
    bool debug_stop(std::uint16_t tile, std::uint32_t context) override;
    bool debug_resume(std::uint16_t tile, std::uint32_t context) override;

private:
    struct Context {
        std::uint8_t state = 0;
        std::uint8_t state_before_stop = 0;
        bool debug_stopped = false;
        std::uint32_t pc = 0;
    };
    using Tile = std::array<Context, contexts_per_tile>;

    std::vector<Tile> tiles_;
};

}  // namespace qor_sim
