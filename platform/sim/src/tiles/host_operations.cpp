// Host operations. A HOST arrival outside a host operation opens one (sync 15
// as XREQ owner, sync 7 as target) and the next sync 7 closes it; every word
// the tile sends in between joins its host-bound stream. An owner's stream
// opens with the two-word XREQ bitmap; the rest of a stream is packets: read
// requests (two words) and write headers followed by their data words,
// however the sends cut them. A target's packets are served once a bitmap
// naming it has arrived in the same host phase; host offset h lies in the
// attachment of index h >> 12 at byte h & 0xFFF, and no packet crosses its
// page. The read request with bits 26 and 27 (for a tile-to-host transfer the
// zero-byte read, which reports every earlier write done) ends the tile's
// packets: nothing may be served after it, before or after sync 0.
#include "host_attachments.hpp"
#include "host_packet.hpp"
#include "text.hpp"
#include "tile_machine.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qor_sim {
namespace {

constexpr std::uint32_t host_window_end = 0x54000;
constexpr std::uint32_t host_page_bytes = 4096;

}  // namespace

bool TileMachine::enter_host_operation(std::uint16_t id, std::uint32_t pc, std::uint32_t word, bool owner) {
    Tile& tile = tiles_[id];
    if (tile.specials[0xA0] != host_mux(id)) {
        fault(id, pc, word,
              text("host operation entry with special 0xA0 = ", hex(tile.specials[0xA0]), ", expected ",
                   hex(host_mux(id))));
        return false;
    }
    tile.host = HostOperation{};
    tile.host.active = true;
    tile.host.owner = owner;
    host_phase_.entrants.push_back(id);
    trace(text("tile ", id, " enters host operation as ", owner ? "XREQ owner" : "target"));
    return true;
}

bool TileMachine::exit_host_operation(std::uint16_t id, std::uint32_t pc, std::uint32_t word) {
    HostOperation& host = tiles_[id].host;
    const bool names_other = host.named && *host.named != id;
    if (names_other && host.stream.size() > 2) {
        fault(id, pc, word, text("XREQ owner sent ", host.stream.size() - 2, " words after naming tile ", *host.named));
        return false;
    }
    if (host.owner && !host.bitmap_taken) {
        fault(id, pc, word, "XREQ owner leaves its host operation without sending its bitmap");
        return false;
    }
    if (host.parsed != host.stream.size()) {
        fault(id, pc, word,
              text("host stream ends inside a packet (", host.stream.size() - host.parsed, " words left over)"));
        return false;
    }
    if (!host.queued.empty()) {
        fault(id, pc, word, text(host.queued.size(), " host packets left unserved: no XREQ bitmap named tile ", id));
        return false;
    }
    if (named_in_phase(id) && !host.synced) {
        fault(id, pc, word, "named host target leaves its host operation without sync 0");
        return false;
    }
    host.active = false;
    trace(text("tile ", id, " leaves host operation"));
    return true;
}

// sync 0 inside a host operation: wait until every packet the tile sent has
// been served, then the served word count must equal special 0xA6.
void TileMachine::host_sync(std::uint16_t id) {
    Tile& tile = tiles_[id];
    if (!tile.host.queued.empty()) {
        tile.wait = Wait::host_words;
        update_runnable(id);
        return;
    }
    finish_host_sync(id);
}

void TileMachine::finish_host_sync(std::uint16_t id) {
    Tile& tile = tiles_[id];
    HostOperation& host = tile.host;
    const std::uint32_t pc = tile.pc;
    const std::uint32_t word = fetch(id, pc);
    tile.wait = Wait::none;
    if (host.words_served != tile.specials[0xA6]) {
        fault(id, pc, word,
              text("host words served ", host.words_served, " differ from special 0xA6 = ", tile.specials[0xA6]));
        return;
    }
    if (!host.read_served) {
        fault(id, pc, word, "sync 0 without a served read request");
        return;
    }
    if (!host.closed_by) {
        fault(id, pc, word, "bits 26 and 27 must be set on the last read request served");
        return;
    }
    host.words_served = 0;
    host.read_served = false;
    host.synced = true;
    tile.pc = pc + 4;
    update_runnable(id);
}

void TileMachine::take_stream(std::uint16_t id, std::uint32_t pc, std::uint32_t word) {
    HostOperation& host = tiles_[id].host;
    while (!halted(id)) {
        const std::size_t remaining = host.stream.size() - host.parsed;
        if (host.owner && !host.bitmap_taken) {
            if (remaining < 2) return;
            const std::uint32_t word0 = host.stream[host.parsed], word1 = host.stream[host.parsed + 1];
            host.parsed += 2;
            host.bitmap_taken = true;
            const auto target = xreq_target(id, word0, word1);
            if (!target) {
                fault(id, pc, word, target.error());
                return;
            }
            if (*target >= tile_count) {
                fault(id, pc, word, text("XREQ bitmap names tile ", *target, ", beyond the modelled tiles"));
                return;
            }
            const auto named = static_cast<std::uint16_t>(*target);
            host.named = named;
            host_phase_.bitmaps.emplace_back(id, named);
            trace(text("XREQ bitmap from tile ", id, " names tile ", named));
            if (named != id) {
                serve_queued(named);
            } else if (!host.queued.empty()) {
                serve_queued(id);
            }
            continue;
        }
        if (host.named && *host.named != id) return;  // the exit check refuses any further word
        if (remaining < 2) return;
        const std::uint32_t word0 = host.stream[host.parsed], word1 = host.stream[host.parsed + 1];
        const auto header = decode_host_packet(word0, word1);
        if (!header) {
            fault(id, pc, word, header.error());
            return;
        }
        if (header->tile != id) {
            fault(id, pc, word, text("host packet routed to tile ", header->tile, ", sent by tile ", id));
            return;
        }
        const std::size_t length = 2 + (header->read ? 0 : header->bytes / 4);
        if (remaining < length) return;
        HostPacket packet{word0, word1, {}};
        packet.data.assign(host.stream.begin() + static_cast<std::ptrdiff_t>(host.parsed + 2),
                           host.stream.begin() + static_cast<std::ptrdiff_t>(host.parsed + length));
        host.parsed += length;
        if (named_in_phase(id)) {
            serve(id, packet, pc, word);
        } else {
            host.queued.push_back(std::move(packet));
        }
    }
}

void TileMachine::serve_queued(std::uint16_t id) {
    Tile& tile = tiles_[id];
    while (!tile.host.queued.empty() && !halted(id)) {
        const HostPacket packet = std::move(tile.host.queued.front());
        tile.host.queued.pop_front();
        serve(id, packet, tile.pc, fetch(id, tile.pc));
    }
    if (!halted(id) && tile.wait == Wait::host_words) finish_host_sync(id);
}

bool TileMachine::named_in_phase(std::uint16_t id) const {
    return std::any_of(host_phase_.bitmaps.begin(), host_phase_.bitmaps.end(),
                       [id](const auto& bitmap) { return bitmap.second == id; });
}

void TileMachine::serve(std::uint16_t id, const HostPacket& packet, std::uint32_t pc, std::uint32_t word) {
    Tile& tile = tiles_[id];
    ++extra_steps_;
    if (tile.specials[0xA0] != host_mux(id)) {
        fault(id, pc, word,
              text("host packet served with special 0xA0 = ", hex(tile.specials[0xA0]), ", expected ",
                   hex(host_mux(id))));
        return;
    }
    const HostPacketHeader header = *decode_host_packet(packet.word0, packet.word1);
    if (tile.host.closed_by) {
        fault(id, pc, word,
              text("host packet ", hex_word(packet.word0), " follows ", hex_word(*tile.host.closed_by),
                   ", the transfer's last read request (bits 26 and 27)"));
        return;
    }
    if (header.read) {
        tile.host.read_served = true;
        if (header.last) tile.host.closed_by = packet.word0;
    }
    if (header.read && header.bytes == 0) {
        tile.host.words_served += 1;
        trace(text("host packet tile ", id, ": zero-byte read"));
        return;
    }
    const std::uint32_t page = header.host_offset / host_page_bytes;
    const std::uint32_t offset = header.host_offset % host_page_bytes;
    if (offset + header.bytes > host_page_bytes) {
        fault(id, pc, word,
              text("host range ", hex(header.host_offset), " + ", header.bytes, " crosses the end of page ", page));
        return;
    }
    const Attachment* attachment = services_.host.find(page);
    if (attachment == nullptr) {
        fault(id, pc, word, text("host page ", page, " is not attached"));
        return;
    }
    if (std::uint64_t{offset} + header.bytes > attachment->size) {
        fault(id, pc, word,
              text("host range ", hex(header.host_offset), " + ", header.bytes, " passes the end of page ", page, " (",
                   attachment->size, " bytes)"));
        return;
    }
    std::uint8_t* host_bytes = attachment->address + offset;
    if (header.read) {
        if (std::uint64_t{header.window_address} + header.bytes > host_window_end) {
            fault(id, pc, word,
                  text("host data for ", hex(header.window_address), " + ", header.bytes, " passes ",
                       hex(host_window_end)));
            return;
        }
        services_.sram.write(id, header.window_address, {host_bytes, header.bytes});
        tile.host.words_served += header.bytes / 4;
        trace(text("host packet tile ", id, ": read host ", hex(header.host_offset), " + ", header.bytes, " to ",
                   hex(header.window_address)));
    } else {
        std::memcpy(host_bytes, packet.data.data(), header.bytes);
        trace(text("host packet tile ", id, ": write host ", hex(header.host_offset), " + ", header.bytes));
    }
}

// Closes the host phase when its exit generation completes: exactly one
// bitmap, from the owner of the tile it names, which entered and executed
// sync 0, and nobody else in a host operation.
void TileMachine::check_host_phase() {
    const HostPhase phase = std::exchange(host_phase_, HostPhase{});
    auto fault_at_pc = [&](std::uint16_t id, const std::string& reason) {
        if (!halted(id)) fault(id, tiles_[id].pc, fetch(id, tiles_[id].pc), reason);
    };
    if (phase.bitmaps.empty()) {
        for (std::uint16_t id : phase.entrants) fault_at_pc(id, "no XREQ bitmap arrived in the host phase");
        return;
    }
    for (std::size_t i = 1; i < phase.bitmaps.size(); ++i) {
        fault_at_pc(phase.bitmaps[i].first, "a second XREQ bitmap in one host phase");
    }
    const auto [owner, target] = phase.bitmaps.front();
    if ((target & 0x3D) != owner) {
        fault_at_pc(owner, text("XREQ bitmap from tile ", owner, " names tile ", target, ", whose owner is tile ",
                                target & 0x3D));
    }
    for (std::uint16_t id : phase.entrants) {
        if (id != owner && id != target) fault_at_pc(id, "entered a host operation without a role in it");
    }
    // A target's own entry resets its host state, so `synced` speaks for this
    // phase only once the target is among the entrants.
    if (std::find(phase.entrants.begin(), phase.entrants.end(), target) == phase.entrants.end()) {
        fault_at_pc(owner, text("XREQ bitmap from tile ", owner, " names tile ", target,
                                ", which did not enter the host operation"));
    } else if (!tiles_[target].host.synced) {
        fault_at_pc(target, "named host target did not execute sync 0 in the host phase");
    }
}

// At quiescence a target still waiting at sync 0 can never be served: its
// owner has gone past the point where it could send the bitmap.
void TileMachine::fault_unserved_host_syncs() {
    for (std::uint16_t id = 0; id < tile_count; ++id) {
        if (tiles_[id].wait != Wait::host_words || tiles_[id].contexts[supervisor_context].debug_stopped) continue;
        const std::uint16_t owner = id & 0x3D;
        if (tiles_[owner].contexts[supervisor_context].debug_stopped) continue;
        fault(id, tiles_[id].pc, fetch(id, tiles_[id].pc),
              text("no XREQ bitmap from owner ", owner, " for target ", id));
    }
}

}  // namespace qor_sim
