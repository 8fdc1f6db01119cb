/*
 * Checks and applies the mark writes that drive tile image loading. mark() moves the loader from
 * idle to loading (after installed()), then to started at the execute sentinel, then to running
 * (final_mark_taken()). While loading, each mark of 1 first checks the configuration window guard
 * and that the transport is mapped. It then either checks the sentinel, or checks a whole batch
 * with check_batch before copy_batch writes any tile SRAM. loaded_ records the tiles written since
 * the install; it feeds both the duplicate-tile check and the sentinel's tile count, and started_
 * is filled from it.
 */
#include "load_path.hpp"

#include "diagnostics.hpp"
#include "host_attachments.hpp"
#include "register_map.hpp"
#include "tile_sram.hpp"

#include <algorithm>
#include <cstring>

namespace qor_sim {
namespace {

// The transport opens with a 0x1000-byte descriptor area: 64 slots of 8 bytes each (frame offset,
// then frame count), 512 bytes in all. Frames follow from offset 0x1000.
constexpr std::size_t descriptor_area = 0x1000;
constexpr std::size_t slots_per_batch = 64;
constexpr std::size_t descriptor_bytes = 8 * slots_per_batch;  // the rest of the area is 0
// Frame layout: word 0 is the frame index, word 4 the tile, word 8 the flags (last_frame_flag on
// the last frame only) and word 12 zero. Then come 992 payload bytes from offset 16 and a 16-byte
// trailer of 0xFF from offset 1008.
constexpr std::size_t frame_bytes = 1024;
constexpr std::size_t payload_offset = 16;
constexpr std::size_t payload_bytes = 992;
constexpr std::size_t trailer_offset = payload_offset + payload_bytes;
constexpr std::uint32_t last_frame_flag = 0x08000000;
constexpr std::uint32_t min_frames = 17;  // every image is padded to at least 0x4134 bytes
// Frame j's payload lands at tile address image_base + 992 j, so frame 1 lands at 0x4C3F0.
constexpr std::uint32_t image_base = 0x4C010;
constexpr std::uint32_t sentinel_word = 0xFFFFFFFF;

// Reads four bytes in host byte order through memcpy, so an unaligned offset is fine; callers keep
// offset + 4 inside the span.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// The part of a frame's payload that lands inside tile memory; the rest is
// dropped (and must be zero).
std::size_t payload_kept(std::uint32_t frame) {
    // The address is computed in 64 bits so a large frame index cannot wrap. A frame starting at
    // or past sram_end keeps nothing, and the frame that straddles it keeps only its bytes below
    // sram_end.
    std::uint64_t address = image_base + std::uint64_t{payload_bytes} * frame;
    return address >= sram_end ? 0 : std::min<std::uint64_t>(payload_bytes, sram_end - address);
}

// Message prefixes naming the slot, and the frame within it.
std::string at(std::size_t slot) { return "slot " + std::to_string(slot) + ": "; }
std::string at(std::size_t slot, std::uint32_t frame) {
    return "slot " + std::to_string(slot) + " frame " + std::to_string(frame) + ": ";
}

}  // namespace

// loaded_ starts with one false entry per tile.
LoadPath::LoadPath(TileSram& sram, const HostAttachments& host, Diagnostics& diagnostics, InjectedFault fault)
    : sram_(sram), host_(host), diagnostics_(diagnostics), fault_(fault), loaded_(tile_count) {}

// Returns to idle with no tiles loaded or started. installed() calls this, so a second install
// forgets every tile the earlier one loaded.
void LoadPath::reset() {
    state_ = LoaderState::idle;
    install_count_ = 0;
    batches_ = 0;
    loaded_.assign(tile_count, false);
    started_.clear();
}

void LoadPath::installed(std::uint32_t install_count) {
    reset();
    state_ = LoaderState::loading;
    install_count_ = install_count;
}

// The range check comes before the state check. In started, any value up to 0xFFFF becomes the
// pending final mark; in running, any such value is taken. Only loading goes on to the value,
// transport, guard and mapping checks.
LoadPath::Mark LoadPath::mark(std::uint32_t value, std::span<const std::uint32_t> window) {
    if (value > 0xFFFF) {
        refuse(value, "a mark is at most 0xffff");
        return Mark::refused;
    }
    switch (state_) {
    case LoaderState::idle:
        refuse(value, "no bootloader installed");
        return Mark::refused;
    case LoaderState::started:
        diagnostics_.trace("dev", "mark " + std::to_string(value) + ": final mark, taken at quiescence");
        return Mark::pending_final;
    case LoaderState::running:
        return Mark::taken;
    case LoaderState::loading:
        break;
    }

    if (value != 1) {
        refuse(value, "a batch or the execute sentinel is announced with 1");
        return Mark::refused;
    }
    const Attachment* transport = host_.find(0);
    if (!transport) {
        refuse(value, "no transport: attachment 0 is missing");
        return Mark::refused;
    }
    if (auto problem = check_guard(window)) {
        refuse(value, *problem);
        return Mark::refused;
    }
    // A host that unmapped the transport without detaching it would
    // otherwise bring the whole process down here.
    if (!host_memory_mapped(reinterpret_cast<std::uintptr_t>(transport->address), transport->size, false)) {
        refuse(value, "the transport is no longer mapped");
        return Mark::refused;
    }
    std::span<const std::uint8_t> bytes = transport->bytes();
    // A first word of 0xFFFFFFFF makes this the sentinel. A transport shorter than four bytes is
    // treated as a batch and fails check_batch's size check.
    if (bytes.size() >= 4 && u32_at(bytes, 0) == sentinel_word) {
        if (auto problem = check_sentinel(bytes)) {
            refuse(value, "execute sentinel: " + *problem);
            return Mark::refused;
        }
        // Tiles are scanned in index order, so started_ comes out ascending.
        for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
            if (loaded_[tile]) started_.push_back(static_cast<std::uint16_t>(tile));
        }
        state_ = LoaderState::started;
        diagnostics_.trace("dev", "mark 1: execute sentinel, " + std::to_string(started_.size()) + " tiles started");
        return Mark::taken;
    }
    // batches_ only grows after a copy, so under this fault every batch-0 mark is left untaken.
    // The sentinel is recognised earlier and is unaffected. Only the injected-fault line is
    // written, no refusal line.
    if (batches_ == 0 && fault_ == InjectedFault::mark_never_taken) {
        diagnostics_.injected(fault_, "mark 1 of batch 0 left untaken");
        return Mark::refused;
    }
    if (auto problem = check_batch(bytes)) {
        refuse(value, "batch " + std::to_string(batches_) + " " + *problem);
        return Mark::refused;
    }
    // Copying happens only after the whole batch has passed, so a refused batch leaves tile SRAM
    // and loaded_ unchanged.
    copy_batch(bytes);
    diagnostics_.trace("dev", "mark 1: batch " + std::to_string(batches_) + " loaded");
    ++batches_;
    return Mark::taken;
}

void LoadPath::final_mark_taken() {
    state_ = LoaderState::running;
    diagnostics_.trace("dev", "final mark taken");
}

// The host parks the exchange buffers and clears CCSR bits 1 and 10 while it
// streams; primary instances are restored before the first batch.
std::optional<std::string> LoadPath::check_guard(std::span<const std::uint32_t> window) const {
    // Instances 0 to 7 must read the primary value and 8 to 15 the parked value. window is indexed
    // in words and must cover every register offset.
    for (std::uint32_t instance = 0; instance < exchange_buffer_instances; ++instance) {
        std::uint32_t offset = exchange_buffer_register(instance);
        std::uint32_t expected = instance < 8 ? exchange_buffer_primary : exchange_buffer_parked;
        if (window[offset / 4] != expected) {
            return "exchange-buffer instance " + std::to_string(instance) + " register " + hex(offset) +
                   " reads " + hex(window[offset / 4]) + ", expected " + hex(expected);
        }
    }
    std::uint32_t ccsr = window[ccsr_register / 4];
    if (ccsr & ccsr_loader_bits) return "CCSR 0x2000 reads " + hex(ccsr) + ", bits 1 and 10 must be clear";
    return std::nullopt;
}

// All 64 slots must each describe one tile image, packed back to back from 0x1000. For example,
// slot 0 with 17 frames ends at 0x1000 + 17 x 0x400 = 0x5400, where slot 1 must start. The first
// failing field is the one reported.
std::optional<std::string> LoadPath::check_batch(std::span<const std::uint8_t> transport) const {
    if (transport.size() < descriptor_area) {
        return "transport of " + std::to_string(transport.size()) + " bytes holds no descriptor area";
    }
    for (std::size_t i = descriptor_bytes; i < descriptor_area; ++i) {
        if (transport[i] != 0) {
            return "descriptor area byte " + hex(i) + " is " + hex(transport[i]) + ", expected 0";
        }
    }
    std::vector<bool> in_batch(tile_count);
    std::uint64_t expected_offset = descriptor_area;
    for (std::size_t slot = 0; slot < slots_per_batch; ++slot) {
        std::uint32_t offset = u32_at(transport, 8 * slot);
        std::uint32_t frames = u32_at(transport, 8 * slot + 4);
        if (offset != expected_offset) {
            return at(slot) + "offset " + hex(offset) + ", expected " + hex(expected_offset);
        }
        if (frames < min_frames) {
            return at(slot) + std::to_string(frames) + " frames, expected at least " + std::to_string(min_frames);
        }
        // Computed in 64 bits. Rejecting an end past the transport before any frame is read keeps
        // every later subspan and u32_at inside it.
        std::uint64_t end = offset + std::uint64_t{frame_bytes} * frames;
        if (end > transport.size()) {
            return at(slot) + "frames end at " + hex(end) + ", past the transport's " + hex(transport.size()) +
                   " bytes";
        }
        // The tile comes from frame 0, which is checked against tile_count before it indexes
        // loaded_ and in_batch; every later frame must repeat it.
        std::uint32_t tile = u32_at(transport, offset + 4);
        for (std::uint32_t j = 0; j < frames; ++j) {
            auto frame = transport.subspan(offset + std::size_t{frame_bytes} * j, frame_bytes);
            if (std::uint32_t index = u32_at(frame, 0); index != j) {
                return at(slot, j) + "index " + std::to_string(index) + ", expected " + std::to_string(j);
            }
            std::uint32_t frame_tile = u32_at(frame, 4);
            if (j == 0 && frame_tile >= tile_count) {
                return at(slot, j) + "tile " + std::to_string(frame_tile) + ", expected below " +
                       std::to_string(tile_count);
            }
            // A tile already loaded since the install, or earlier in this same batch, is a
            // duplicate.
            if (j == 0 && (loaded_[frame_tile] || in_batch[frame_tile])) {
                return at(slot, j) + "tile " + std::to_string(frame_tile) + " is already loaded";
            }
            if (frame_tile != tile) {
                return at(slot, j) + "tile " + std::to_string(frame_tile) + ", expected " + std::to_string(tile);
            }
            std::uint32_t expected_flags = j + 1 == frames ? last_frame_flag : 0;
            if (std::uint32_t flags = u32_at(frame, 8); flags != expected_flags) {
                return at(slot, j) + "flags " + hex(flags) + ", expected " + hex(expected_flags);
            }
            if (std::uint32_t word = u32_at(frame, 12); word != 0) {
                return at(slot, j) + "word 12 is " + hex(word) + ", expected 0";
            }
            for (std::size_t i = trailer_offset; i < frame_bytes; ++i) {
                if (frame[i] != 0xFF) {
                    return at(slot, j) + "trailer byte " + std::to_string(i - trailer_offset) + " is " +
                           hex(frame[i]) + ", expected 0xff";
                }
            }
            // Payload bytes whose tile address lies past sram_end must be zero, because copy_batch
            // drops them.
            for (std::size_t i = payload_kept(j); i < payload_bytes; ++i) {
                if (frame[payload_offset + i] != 0) {
                    return at(slot, j) + "payload byte for tile address " +
                           hex(image_base + std::uint64_t{payload_bytes} * j + i) + " past " + hex(sram_end) +
                           " is " + hex(frame[payload_offset + i]) + ", expected 0";
                }
            }
        }
        // The next slot must start exactly where this one's frames end.
        in_batch[tile] = true;
        expected_offset = end;
    }
    return std::nullopt;
}

// The sentinel's whole descriptor area must be 0xFF, and exactly the installed number of tiles
// must have been loaded.
std::optional<std::string> LoadPath::check_sentinel(std::span<const std::uint8_t> transport) const {
    if (transport.size() < descriptor_area) {
        return "transport of " + std::to_string(transport.size()) + " bytes holds no descriptor area";
    }
    for (std::size_t i = 0; i < descriptor_area; ++i) {
        if (transport[i] != 0xFF) return "byte " + hex(i) + " is " + hex(transport[i]) + ", expected 0xff";
    }
    auto loaded = static_cast<std::uint32_t>(std::count(loaded_.begin(), loaded_.end(), true));
    if (loaded != install_count_) {
        return std::to_string(loaded) + " tiles loaded, the bootloader was installed for " +
               std::to_string(install_count_);
    }
    return std::nullopt;
}

// Precondition: check_batch accepted this transport, so every offset, count and tile is in range.
// Each frame's kept payload is written at its tile address.
void LoadPath::copy_batch(std::span<const std::uint8_t> transport) {
    for (std::size_t slot = 0; slot < slots_per_batch; ++slot) {
        std::uint32_t offset = u32_at(transport, 8 * slot);
        std::uint32_t frames = u32_at(transport, 8 * slot + 4);
        auto tile = static_cast<std::uint16_t>(u32_at(transport, offset + 4));
        for (std::uint32_t j = 0; j < frames; ++j) {
            auto payload = transport.subspan(offset + std::size_t{frame_bytes} * j + payload_offset, payload_kept(j));
            sram_.write(tile, image_base + payload_bytes * j, payload);
        }
        loaded_[tile] = true;
    }
}

// Every refusal becomes one diagnostics line naming the mark value.
void LoadPath::refuse(std::uint32_t value, const std::string& reason) const {
    diagnostics_.refuse("mark " + std::to_string(value) + " refused", reason);
}

}  // namespace qor_sim
