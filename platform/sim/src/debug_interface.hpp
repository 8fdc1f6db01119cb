// The tile debug blocks: 16 registers per tile at 0x30000 + 0x40 t, up to
// tile 5119. Register 0 shows the context states, register 1 requests stops
// (taken at once: no instruction is ever in flight between port calls),
// register 6 resumes, and a write of register 3 executes one debug
// instruction on the tile's own debug register file D, never on the
// context's registers, so a stopped context resumes unharmed. Blocks of tiles
// that are not modelled read 0, never stop and fail every instruction.
#pragma once

#include "register_map.hpp"
#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_sim {

class Diagnostics;

// Status codes of a debug instruction (register 8, bits 0 to 2).
enum class DebugStatus : std::uint32_t {
    ok = 0,
    unknown_word = 1,
    memory = 2,
    no_such_context = 3,
    sequence = 4,
};

class DebugInterface {
public:
    // A tile's 16 debug registers, kept in the configuration window.
    using Block = std::span<std::uint32_t, debug_block_size>;

    DebugInterface(TileModel& tiles, const TileSram& sram, Diagnostics& diagnostics);

    void reset();
    std::uint32_t read(std::uint32_t tile, std::uint32_t reg, Block block) const;
    void write(std::uint32_t tile, std::uint32_t reg, std::uint32_t value, Block block);

private:
    // Steps since the tile's previous instruction: register 9 written 6, then
    // register 4 written.
    enum class Arming : std::uint8_t { none, armed, ready };

    struct TileDebug {
        std::array<std::uint32_t, 16> d{};  // D15 reads 0
        Arming arming = Arming::none;
    };

    void stop_requests(std::uint32_t tile, std::uint32_t previous, std::uint32_t mask);
    void resume_requests(std::uint32_t tile, std::uint32_t mask, Block block);
    void execute(std::uint32_t tile, std::uint32_t word, Block block);
    DebugStatus run(std::uint32_t tile, std::uint32_t word, Block block);

    TileModel& tiles_;
    const TileSram& sram_;
    Diagnostics& diagnostics_;
    std::vector<TileDebug> debug_;
};

}  // namespace qor_sim
