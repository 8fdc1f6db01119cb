#include "debug_interface.hpp"

#include "diagnostics.hpp"

#include <qor/isa/instruction.hpp>

#include <string>

namespace qor_sim {
namespace {

namespace isa = qor_platform_isa;

constexpr std::uint32_t states_register = 0;
constexpr std::uint32_t stop_register = 1;
constexpr std::uint32_t instruction_register = 3;
constexpr std::uint32_t context_register = 4;
constexpr std::uint32_t resume_register = 6;
constexpr std::uint32_t data_register = 7;
constexpr std::uint32_t status_register = 8;
constexpr std::uint32_t arming_register = 9;
constexpr std::uint32_t arming_value = 6;

// Specials a debug instruction may name: the context's pc (read only) and
// debug register 7.
constexpr std::int64_t pc_special = 0x00;
constexpr std::int64_t data_special = 0x70;

constexpr std::uint32_t last_readable_word = sram_end - 4;

bool modelled(std::uint32_t tile) { return tile < tile_count; }

std::string subject(std::uint32_t tile, std::string_view what) {
    return "tile " + std::to_string(tile) + " debug " + std::string(what);
}

const char* status_reason(DebugStatus status) {
    switch (status) {
    case DebugStatus::ok: return "ok";
    case DebugStatus::unknown_word: return "status 1: not a debug instruction";
    case DebugStatus::memory: return "status 2: address outside the readable tile memory";
    case DebugStatus::no_such_context: return "status 3: no such tile or context";
    case DebugStatus::sequence: return "status 4: not armed by register 9 and register 4, or the context is running";
    }
    return "";
}

}  // namespace

DebugInterface::DebugInterface(TileModel& tiles, const TileSram& sram, Diagnostics& diagnostics)
    : tiles_(tiles), sram_(sram), diagnostics_(diagnostics), debug_(tile_count) {}

void DebugInterface::reset() {
    debug_.assign(tile_count, TileDebug{});
}

std::uint32_t DebugInterface::read(std::uint32_t tile, std::uint32_t reg, Block block) const {
    if (reg != states_register) return block[reg];
    if (!modelled(tile)) return 0;
    std::uint32_t states = 0;
    for (std::uint32_t c = 0; c < contexts_per_tile; ++c) {
        states |= (tiles_.context_state(static_cast<std::uint16_t>(tile), c) & 3) << (2 * c);
    }
    return states;
}

void DebugInterface::write(std::uint32_t tile, std::uint32_t reg, std::uint32_t value, Block block) {
    switch (reg) {
    case states_register:
        diagnostics_.refuse(subject(tile, "register 0"),
                            "context states are device-owned, write of " + hex(value) + " ignored");
        return;
    case stop_register: {
        std::uint32_t previous = block[reg];
        block[reg] = value;
        stop_requests(tile, previous, value);
        return;
    }
    case instruction_register:
        block[reg] = value;
        execute(tile, value, block);
        return;
    case context_register:
        block[reg] = value;
        if (modelled(tile) && debug_[tile].arming == Arming::armed) debug_[tile].arming = Arming::ready;
        return;
    case resume_register:
        resume_requests(tile, value, block);
        block[reg] = 0;
        return;
    case arming_register:
        block[reg] = value;
        if (modelled(tile)) debug_[tile].arming = value == arming_value ? Arming::armed : Arming::none;
        return;
    default:
        block[reg] = value;
    }
}

// Only newly set bits act: a context already asked to stop keeps its state.
void DebugInterface::stop_requests(std::uint32_t tile, std::uint32_t previous, std::uint32_t mask) {
    if (!modelled(tile)) return;  // such stops never complete
    std::uint32_t added = mask & ~previous;
    for (std::uint32_t c = 0; c < contexts_per_tile; ++c) {
        if (added & (1u << c)) tiles_.debug_stop(static_cast<std::uint16_t>(tile), c);
    }
}

void DebugInterface::resume_requests(std::uint32_t tile, std::uint32_t mask, Block block) {
    for (std::uint32_t c = 0; c < 32; ++c) {
        if (!(mask & (1u << c))) continue;
        std::string what = "resume of context " + std::to_string(c);
        if (!modelled(tile) || c >= contexts_per_tile) {
            diagnostics_.refuse(subject(tile, what), "no such tile or context");
        } else if (block[stop_register] & (1u << c)) {
            diagnostics_.refuse(subject(tile, what), "register 1 still requests its stop");
        } else if (!tiles_.debug_resume(static_cast<std::uint16_t>(tile), c)) {
            diagnostics_.refuse(subject(tile, what), "the context is not debug-stopped");
        }
    }
}

void DebugInterface::execute(std::uint32_t tile, std::uint32_t word, Block block) {
    DebugStatus status = run(tile, word, block);
    if (modelled(tile)) debug_[tile].arming = Arming::none;
    block[arming_register] = 0;
    block[status_register] = static_cast<std::uint32_t>(status);
    if (status != DebugStatus::ok) {
        diagnostics_.refuse(subject(tile, "instruction " + hex_word(word) + " on context " +
                                              std::to_string(block[context_register])),
                            status_reason(status));
    }
}

DebugStatus DebugInterface::run(std::uint32_t tile, std::uint32_t word, Block block) {
    std::uint32_t context = block[context_register];
    if (!modelled(tile) || context >= contexts_per_tile) return DebugStatus::no_such_context;
    TileDebug& debug = debug_[tile];
    auto t = static_cast<std::uint16_t>(tile);
    if (debug.arming != Arming::ready || tiles_.context_state(t, context) == 1) return DebugStatus::sequence;

    auto decoded = isa::decode(word);
    if (!decoded) return DebugStatus::unknown_word;
    auto reg = [&](std::size_t operand) { return static_cast<std::uint32_t>(decoded->operands[operand]); };
    auto d_read = [&](std::uint32_t r) { return r == 15 ? 0 : debug.d[r]; };
    auto d_write = [&](std::uint32_t r, std::uint32_t value) {
        if (r != 15) debug.d[r] = value;
    };

    switch (decoded->instruction->op) {
    case isa::Op::get:  // operands: d, special
        if (decoded->operands[1] == pc_special) {
            d_write(reg(0), tiles_.context_pc(t, context));
        } else if (decoded->operands[1] == data_special) {
            d_write(reg(0), block[data_register]);
        } else {
            return DebugStatus::unknown_word;
        }
        return DebugStatus::ok;
    case isa::Op::put:  // operands: special, s
        if (decoded->operands[0] != data_special) return DebugStatus::unknown_word;
        block[data_register] = d_read(reg(1));
        return DebugStatus::ok;
    case isa::Op::ld32: {  // operands: d, b, i, offset in bytes
        std::uint32_t address = d_read(reg(1)) + d_read(reg(2)) + reg(3);
        if (address % 4 != 0 || address < sram_base || address > last_readable_word) return DebugStatus::memory;
        d_write(reg(0), sram_.load32(t, address));
        return DebugStatus::ok;
    }
    default:
        return DebugStatus::unknown_word;
    }
}

}  // namespace qor_sim
