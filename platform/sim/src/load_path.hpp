// The loader's side of the mark register 0x302C. After kick 2 has installed
// the bootloader, each mark of 1 is a batch (the transport, attachment 0,
// holds descriptors and 1 KiB frames) or, when the transport's first word is
// 0xFFFFFFFF, the execute sentinel that starts every loaded tile. Every check
// runs before anything is copied; a failed check refuses the mark (it stays
// unread, so the host times out) with one line naming batch, slot, frame and
// field. The next mark after the sentinel is the final mark, taken once the
// device is quiescent; later marks are taken at once.
#pragma once

#include "fault_injection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qor_sim {

class TileSram;
class HostAttachments;
class Diagnostics;

enum class LoaderState { idle, loading, started, running };

class LoadPath {
public:
    // With InjectedFault::mark_never_taken, every batch 0 mark stays unread.
    LoadPath(TileSram& sram, const HostAttachments& host, Diagnostics& diagnostics, InjectedFault fault);

    void reset();
    // Kick 2 installed the bootloader for `install_count` tiles.
    void installed(std::uint32_t install_count);

    enum class Mark { taken, refused, pending_final };
    // A mark written to 0x302C; `window` is the configuration window as
    // 32-bit words (the exchange-buffer registers and CCSR are checked).
    Mark mark(std::uint32_t value, std::span<const std::uint32_t> window);
    // The pending final mark was taken at quiescence.
    void final_mark_taken();

    LoaderState state() const { return state_; }
    // The tiles the execute sentinel started, ascending.
    std::span<const std::uint16_t> started_tiles() const { return started_; }

private:
    std::optional<std::string> check_guard(std::span<const std::uint32_t> window) const;
    std::optional<std::string> check_batch(std::span<const std::uint8_t> transport) const;
    std::optional<std::string> check_sentinel(std::span<const std::uint8_t> transport) const;
    void copy_batch(std::span<const std::uint8_t> transport);
    void refuse(std::uint32_t value, const std::string& reason) const;

    TileSram& sram_;
    const HostAttachments& host_;
    Diagnostics& diagnostics_;
    InjectedFault fault_;
    LoaderState state_ = LoaderState::idle;
    std::uint32_t install_count_ = 0;
    std::uint32_t batches_ = 0;  // batches taken since the install
    std::vector<bool> loaded_;
    std::vector<std::uint16_t> started_;
};

}  // namespace qor_sim
