// The simulated accelerator behind the kernel driver: the configuration
// window (plain storage except the registers below), tile SRAM, host buffer
// attachments, the autoloader, the load path on the mark register, the host
// call handshake 0x3030 and the tile debug blocks, with tile execution behind
// the TileModel seam. It acts only inside port calls: each call performs its
// own effect, then lets the device advance.
#pragma once

#include "autoloader.hpp"
#include "debug_interface.hpp"
#include "fault_injection.hpp"
#include "host_attachments.hpp"
#include "load_path.hpp"
#include "register_map.hpp"
#include "tile_model.hpp"
#include "tile_sram.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qor_sim {

class Diagnostics;

using TileModelFactory = std::function<std::unique_ptr<TileModel>(TileServices)>;

class Device {
public:
    Device(Diagnostics& diagnostics, TileSram::Reservation reservation, const TileModelFactory& make_model,
           InjectedFault fault);

    // Offsets are 4-aligned and inside the window (the port checks them).
    std::uint32_t read(std::uint32_t offset);
    void write(std::uint32_t offset, std::uint32_t value);

    // Everything but the attachments, which belong to the kernel driver:
    // window zero except CCSR, SRAM zero, contexts inactive, loader idle.
    void reset();

    // Lets the tiles run within one call's budget; at quiescence takes a
    // pending final mark and acknowledges the handshake when the tiles allow.
    void advance();

    HostAttachments& attachments() { return attachments_; }

    // An attach needs its own preceding write of 0x800 to 0x3044: true (and
    // the register cleared) when it holds that value.
    bool consume_attach_enable();
    std::uint32_t attach_enable() const { return window_[attach_enable_register / 4]; }

    LoaderState loader_state() const { return load_path_.state(); }
    InjectedFault injected_fault() const { return fault_; }

private:
    void write_mark(std::uint32_t value);
    void write_handshake(std::uint32_t value);
    void write_autoloader_control(std::uint32_t value);
    DebugInterface::Block debug_block(std::uint32_t tile);

    Diagnostics& diagnostics_;
    InjectedFault fault_;
    std::vector<std::uint32_t> window_;
    TileSram sram_;
    HostAttachments attachments_;
    std::unique_ptr<TileModel> tiles_;
    Autoloader autoloader_;
    LoadPath load_path_;
    DebugInterface debug_;
    bool final_mark_pending_ = false;
    std::uint32_t handshakes_ = 0;  // writes of 1 to 0x3030 since the final mark
    bool handshake_withheld_ = false;  // the injected fault keeps 0x3030 at 1
};

}  // namespace qor_sim
