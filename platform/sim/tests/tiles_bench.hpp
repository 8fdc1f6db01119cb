// A bench for the tile model on its own: SRAM, host attachments and the
// executing model, driven without the device or the port. Programs are
// assembled with the instruction table.
#pragma once

#include "diagnostics.hpp"
#include "host_attachments.hpp"
#include "tile_sram.hpp"
#include "tiles/tile_machine.hpp"

#include <qor/isa/instruction.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace tiles_test {

using qor_platform_isa::Op;

// The same word closes the follower block and the plans of the default images.
inline constexpr std::uint32_t return_word = 0x43A00000;

// Encodes through the instruction table; a rejected encoding records a non-fatal failure with the
// encoder's message and yields 0, a word the machine faults on as an illegal instruction.
inline std::uint32_t word(Op op, std::initializer_list<std::int64_t> operands) {
    const auto encoded = qor_platform_isa::encode(op, operands);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message;
    return encoded.value_or(0);
}

struct TileBench {
    qor_sim::TileSram sram;
    qor_sim::HostAttachments host;
    qor_sim::Diagnostics diagnostics;
    // Built from references to the three members above, which are declared and so constructed
    // before it; moving machine above them would hand it unconstructed objects.
    qor_sim::TileMachine machine{{sram, host, diagnostics}};

    // Word i goes to address + 4*i of the tile, the offset computed in 32 bits.
    void store(std::uint16_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
        for (std::size_t i = 0; i < words.size(); ++i)
            sram.store32(tile, address + 4 * static_cast<std::uint32_t>(i), words[i]);
    }
    void store(std::uint16_t tile, std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        store(tile, address, std::span<const std::uint32_t>(words.begin(), words.size()));
    }
    std::vector<std::uint32_t> load(std::uint16_t tile, std::uint32_t address, std::size_t count) const {
        std::vector<std::uint32_t> words(count);
        for (std::size_t i = 0; i < count; ++i)
            words[i] = sram.load32(tile, address + 4 * static_cast<std::uint32_t>(i));
        return words;
    }
    void start(std::vector<std::uint16_t> tiles) { machine.start(tiles); }
    // Advances call by call until the model is quiescent (at most `calls`).
    void run(int calls = 50) {
        // Stops as soon as the model is quiescent; after `calls` budgets it returns anyway, so
        // callers check quiescent() themselves where it matters.
        for (int i = 0; i < calls; ++i) {
            machine.advance(qor_sim::advance_budget);
            if (machine.quiescent()) return;
        }
    }
    // Reads context 0 only.
    std::uint32_t state(std::uint16_t tile) const { return machine.context_state(tile, 0); }

    // The reasons of the faults of one tile.
    std::vector<std::string> reasons(std::uint16_t tile) const {
        // Faults of all tiles are filtered in recorded order.
        std::vector<std::string> out;
        for (const auto& fault : machine.faults()) {
            if (fault.tile == tile) out.push_back(fault.reason);
        }
        return out;
    }
    // has_fault needs a reason to start with prefix, has_fault_containing only to contain part.
    bool has_fault(std::uint16_t tile, std::string_view prefix) const {
        const auto all = reasons(tile);
        return std::any_of(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(prefix); });
    }
    bool has_fault_containing(std::uint16_t tile, std::string_view part) const {
        const auto all = reasons(tile);
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& r) { return r.find(part) != std::string::npos; });
    }
};

}  // namespace tiles_test
