// The supervisor's fetch, decode and execute loop. Words are decoded through
// the instruction table; r15 reads 0 and ignores writes. Any word outside the
// table, any access outside the package window or not 4-aligned, a timed
// exchange word outside an epoch and a send outside a host operation fault
// the tile. Exchange epochs run their words themselves (exchange_epoch.cpp),
// so the words below are only what a tile executes on its own.
#include "tile_machine.hpp"

#include "text.hpp"

#include <qor/isa/instruction.hpp>

namespace qor_sim {

using qor_platform_isa::Op;

void TileMachine::run_tile(std::uint16_t tile, std::uint64_t& steps, std::uint64_t budget) {
    while (steps < budget && runnable_.contains(tile)) {
        step(tile);
        steps += 1 + extra_steps_;
        extra_steps_ = 0;
    }
}

void TileMachine::step(std::uint16_t id) {
    Tile& tile = tiles_[id];
    const std::uint32_t pc = tile.pc;
    if (pc % 4 != 0 || !TileSram::in_window(pc, 4)) {
        fault(id, pc, 0, text("fetch from ", hex(pc), " outside tile memory"));
        return;
    }
    const std::uint32_t word = fetch(id, pc);
    if (services_.diagnostics.tracing()) {
        services_.diagnostics.trace("exec", text("tile ", id, " pc ", hex(pc), " word ", hex_word(word)));
    }
    const auto decoded = qor_platform_isa::decode(word);
    if (!decoded) {
        fault(id, pc, word, "illegal instruction");
        return;
    }
    const auto& operand = decoded->operands;
    auto reg = [&](std::int64_t number) { return tile.registers[static_cast<std::size_t>(number)]; };
    auto set = [&](std::int64_t number, std::uint32_t value) {
        if (number != 15) tile.registers[static_cast<std::size_t>(number)] = value;
    };
    auto memory_address = [&](std::int64_t base, std::int64_t index, std::int64_t offset) {
        return reg(base) + reg(index) + static_cast<std::uint32_t>(offset);
    };
    auto accessible = [&](std::uint32_t address, const char* what) {
        if (address % 4 == 0 && TileSram::in_window(address, 4)) return true;
        fault(id, pc, word, text(what, " at ", hex(address), " outside tile memory"));
        return false;
    };
    const auto target = [&](std::int64_t value) { return static_cast<std::uint32_t>(value); };

    std::uint32_t next = pc + 4;
    switch (decoded->instruction->op) {
        case Op::setzi: set(operand[0], target(operand[1])); break;
        case Op::br: next = reg(operand[0]); break;
        case Op::put: tile.specials[static_cast<std::size_t>(operand[0])] = reg(operand[1]); break;
        case Op::get:
            set(operand[0], operand[1] == 0 ? pc : tile.specials[static_cast<std::size_t>(operand[1])]);
            break;
        case Op::sync:
        case Op::sans:
            execute_sync(id, pc, word, decoded->instruction->op == Op::sync, target(operand[0]));
            return;             // the barrier and host bookkeeping move the pc
        case Op::delay: break;  // idles only inside an epoch
        case Op::delay_pic:
        case Op::delay_xpic: fault(id, pc, word, "PIC or XPIC delay outside an exchange epoch"); return;
        case Op::send:
        case Op::send_off:
            if (!send(id, pc, word, decoded->instruction->op == Op::send_off, target(operand[0]) + 1,
                      target(operand[1]), target(operand[2]))) {
                return;
            }
            break;
        case Op::ld32: {
            const std::uint32_t address = memory_address(operand[1], operand[2], operand[3]);
            if (!accessible(address, "load")) return;
            set(operand[0], fetch(id, address));
            break;
        }
        case Op::st32: {
            const std::uint32_t address = memory_address(operand[0], operand[1], operand[2]);
            if (!accessible(address, "store")) return;
            if (drop_completion_store(id, pc, address, reg(operand[3]))) break;
            services_.sram.store32(id, address, reg(operand[3]));
            break;
        }
        case Op::add: set(operand[0], reg(operand[1]) + reg(operand[2])); break;
        case Op::addi: set(operand[0], reg(operand[1]) + static_cast<std::uint32_t>(operand[2])); break;
        case Op::brz:
            if (reg(operand[0]) == 0) next = target(operand[1]);
            break;
        case Op::brnz:
            if (reg(operand[0]) != 0) next = target(operand[1]);
            break;
        case Op::call:
            set(operand[0], pc + 4);
            next = target(operand[1]);
            break;
        case Op::nop: break;
        case Op::stop_2:
        case Op::stop_3: {
            const std::uint8_t state = decoded->instruction->op == Op::stop_2 ? 2 : 3;
            if (state == 3 && halt_before_completion(id, pc)) return;
            trace(text("tile ", id, " stop ", state, " at ", hex(pc)));
            set_state(id, state);
            return;  // the context stays on its stop word
        }
    }
    tile.pc = next;
}

// A send inside a host operation joins the tile's host-bound stream; its
// words are read from SRAM as it issues. send_off continues right after the
// previous send's last word.
bool TileMachine::send(std::uint16_t id, std::uint32_t pc, std::uint32_t word, bool continued, std::uint32_t count,
                       std::uint32_t base, std::uint32_t direction) {
    Tile& tile = tiles_[id];
    if (!tile.host.active) {
        fault(id, pc, word, "send outside a host operation or an exchange epoch");
        return false;
    }
    if (direction != 3) {
        fault(id, pc, word, text("host send in direction ", direction, ", expected 3"));
        return false;
    }
    if (continued && !tile.next_send_address) {
        fault(id, pc, word, "send_off without a preceding send");
        return false;
    }
    const std::uint64_t address = continued ? std::uint64_t{*tile.next_send_address} + 4ull * base : 4ull * base;
    if (!TileSram::in_window(address, 4ull * count)) {
        fault(id, pc, word, text("send source ", hex(address), " (", count, " words) outside tile memory"));
        return false;
    }
    for (std::uint32_t j = 0; j < count; ++j) {
        tile.host.stream.push_back(fetch(id, static_cast<std::uint32_t>(address + 4 * j)));
    }
    tile.next_send_address = static_cast<std::uint32_t>(address + 4ull * count);
    take_stream(id, pc, word);
    return tile.contexts[supervisor_context].state == 1;
}

}  // namespace qor_sim
