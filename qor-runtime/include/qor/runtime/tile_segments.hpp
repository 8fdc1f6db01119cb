// Byte-level pieces of a tile image: words as little-endian bytes, plans
// written into a tile's plan region, the per-tile patch of a setzi immediate
// in the linked image, and the graph's allocations as initialised data
// segments.
#pragma once

#include <qor/package/application.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/graph.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace qor_runtime {

// Initial contents by (logical tile, address), as little-endian bytes.
using InitialDataMap = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

// The graph's initial buffers by tile and address; a later buffer for the
// same tile and address replaces an earlier one.
InitialDataMap build_initial_data_map(std::span<const InitialBuffer> buffers);

// Copies `bytes` into the plan region (byte i stands for tile address
// 0x58000 + i) at `address`; nothing is written on failure.
Result<void> write_plan_bytes(std::span<std::uint8_t> plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes);

// Replaces the low 20 bits of the little-endian word at `offset`; the word is
// not checked to be a setzi and the offset need not be word-aligned.
Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value);

// Appends one data segment per distinct (address, size) of the logical
// tile's allocations, in ascending address then size: its initial contents
// zero-padded to the size, else zeros.
Result<void> append_initial_segments(qor_package::Application& app, std::vector<qor_package::Segment>& segments,
                                     const ExecutableGraph& graph, const InitialDataMap& initial_data,
                                     std::uint16_t logical);

}  // namespace qor_runtime
