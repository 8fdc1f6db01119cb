/*
 * Routes the driver's window accesses. Offsets from debug_window up reach the debug interface as a
 * tile block and word. All other offsets are words of window_, and writes to the mark, handshake
 * and autoloader registers also drive the load path, the tile model and the autoloader. A final
 * mark waits until advance finds the tiles quiescent. Taking it admits handshake writes and
 * restarts their count, and advance clears 0x3030 again when the tile model acknowledges.
 */
#include "device.hpp"

#include "diagnostics.hpp"

#include <string>

namespace qor_sim {
namespace {

// Only the lower bound is checked; the port keeps offsets inside the window, so everything from
// debug_window to its end is debug space.
bool in_debug_window(std::uint32_t offset) { return offset >= debug_window; }

}  // namespace

// Members are built in declaration order, so sram_, attachments_ and fault_ exist before
// make_model receives references to them, and tiles_ exists before debug_ dereferences it;
// reordering the members in the header would break that.
Device::Device(Diagnostics& diagnostics, TileSram::Reservation reservation, const TileModelFactory& make_model,
               InjectedFault fault)
    : diagnostics_(diagnostics),
      fault_(fault),
      window_(window_bytes / 4),
      sram_(reservation),
      tiles_(make_model(TileServices{sram_, attachments_, diagnostics_, fault_})),
      autoloader_(diagnostics_),
      load_path_(sram_, attachments_, diagnostics_, fault_),
      debug_(*tiles_, sram_, diagnostics_) {
    // The same reset the ICU reset mailbox request performs, so a new device starts exactly like a
    // reset one.
    reset();
}

void Device::reset() {
    std::fill(window_.begin(), window_.end(), 0);
    window_[ccsr_register / 4] = ccsr_reset_value;
    sram_.clear();
    tiles_->reset();
    autoloader_.reset();
    load_path_.reset();
    debug_.reset();
    // Dropping these keeps a reset during a load from later taking a stale final mark in advance
    // or counting earlier handshakes.
    final_mark_pending_ = false;
    handshakes_ = 0;
    handshake_withheld_ = false;
    diagnostics_.trace("dev", "device reset");
}

std::uint32_t Device::read(std::uint32_t offset) {
    if (in_debug_window(offset)) {
        std::uint32_t relative = offset - debug_window;
        // The relative offset splits into a tile and a word within its block: relative =
        // debug_block_bytes * 2 + 12 gives tile 2, word 3.
        return debug_.read(relative / debug_block_bytes, relative % debug_block_bytes / 4,
                           debug_block(relative / debug_block_bytes));
    }
    return window_[offset / 4];
}

void Device::write(std::uint32_t offset, std::uint32_t value) {
    if (in_debug_window(offset)) {
        std::uint32_t relative = offset - debug_window;
        debug_.write(relative / debug_block_bytes, relative % debug_block_bytes / 4, value,
                     debug_block(relative / debug_block_bytes));
        return;
    }
    switch (offset) {
    case mark_register: write_mark(value); return;
    case handshake_register: write_handshake(value); return;
    case autoloader_control: write_autoloader_control(value); return;
    case autoloader_data:
        // Stored as well, so a read returns the last data word written.
        window_[offset / 4] = value;
        autoloader_.data_word(value);
        return;
    default: window_[offset / 4] = value;
    }
}

DebugInterface::Block Device::debug_block(std::uint32_t tile) {
    // The tile's debug block lies inside window_ itself, at the word offsets a plain access to
    // that address would use.
    return DebugInterface::Block(window_.data() + (debug_window + debug_block_bytes * tile) / 4, debug_block_size);
}

bool Device::consume_attach_enable() {
    if (window_[attach_enable_register / 4] != attach_enable_value) return false;
    window_[attach_enable_register / 4] = 0;
    return true;
}

// Taking a mark writes the whole register 0; a refused mark stays.
void Device::write_mark(std::uint32_t value) {
    std::uint32_t& mark = window_[mark_register / 4];
    mark = value;
    if (value == 0) return;
    // The state before the mark singles out the one transition from loading to started, so tiles
    // start once and not on every later mark.
    LoaderState before = load_path_.state();
    switch (load_path_.mark(value, window_)) {
    case LoadPath::Mark::taken:
        mark = 0;
        if (before == LoaderState::loading && load_path_.state() == LoaderState::started) {
            tiles_->start(load_path_.started_tiles());
        }
        return;
    // The mark stays in the register; advance clears and takes it once the tiles are quiescent.
    case LoadPath::Mark::pending_final: final_mark_pending_ = true; return;
    case LoadPath::Mark::refused: return;
    }
}

void Device::write_handshake(std::uint32_t value) {
    std::uint32_t& handshake = window_[handshake_register / 4];
    std::string subject = "handshake write " + hex(value);
    if (value != 1) {
        diagnostics_.refuse(subject, "handshake overrun: only 1 may be written");
        return;
    }
    if (handshake == 1) {
        diagnostics_.refuse(subject, "handshake overrun: register 0x3030 still reads 1");
        return;
    }
    if (load_path_.state() != LoaderState::running) {
        diagnostics_.refuse(subject, "no final mark taken yet");
        return;
    }
    handshake = 1;
    // Only the first write after a final mark triggers the fault; handshake_withheld_ then stays
    // set until reset, so each later write is refused as an overrun.
    if (handshakes_ == 0 && fault_ == InjectedFault::handshake_never_acknowledged) {
        handshake_withheld_ = true;
        diagnostics_.injected(fault_, "0x3030 stays 1 after the session-start write");
    }
    diagnostics_.trace("dev", "handshake #" + std::to_string(handshakes_));
    // The tile model sees the count before the increment, so the first write after a final mark
    // passes 0.
    tiles_->host_handshake(handshakes_++);
}

void Device::write_autoloader_control(std::uint32_t value) {
    auto result = autoloader_.control(value, window_[autoloader_parameter / 4]);
    window_[autoloader_control / 4] = result.stored;
    // install_count is present only when this control write installs the staged bootloader, which
    // is then copied to sram_base of every tile.
    if (!result.install_count) return;
    std::span<const std::uint8_t> bootloader = autoloader_.staged();
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
        sram_.write(static_cast<std::uint16_t>(tile), sram_base, bootloader);
    }
    load_path_.installed(*result.install_count);
    final_mark_pending_ = false;
    diagnostics_.trace("dev", "autoloader kick 2: bootloader installed, install count " +
                                  std::to_string(*result.install_count));
}

void Device::advance() {
    tiles_->advance(advance_budget);
    if (!tiles_->quiescent()) return;
    if (final_mark_pending_) {
        final_mark_pending_ = false;
        window_[mark_register / 4] = 0;
        load_path_.final_mark_taken();
        // The next handshake write counts as the first again, which the injected fault keys on.
        handshakes_ = 0;
    }
    if (window_[handshake_register / 4] == 1 && !handshake_withheld_ && tiles_->handshake_acknowledged()) {
        window_[handshake_register / 4] = 0;
        diagnostics_.trace("dev", "handshake acknowledged");
    }
}

}  // namespace qor_sim
