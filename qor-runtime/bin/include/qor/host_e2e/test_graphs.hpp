// The executable graph of each test mode, built by hand. Schedules, buffers
// and initial data name logical tiles; bindings name the physical tiles of
// the M280 topology. A failed region search, or a tile outside the topology,
// is returned as the builder's CompileError.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/host_e2e/failure.hpp>
#include <qor/runtime/graph.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace qor_host_e2e {

using GraphResult = std::expected<qor_runtime::ExecutableGraph, qor_compiler::CompileError>;

// Without exchange, the direct test: one buffer of bytes x output_count on
// host_tile (at fixed_address when given, which QOR_HOST_TEST_ADDRESS
// supplies, else found in the host window), written whole and read back in
// output_count slices. With exchange (output_count 1): tile 0's buffer goes to
// a staging buffer on the relay tile (host_tile with remote_d2h, else 1) and,
// without remote_d2h, back to a second staging buffer on tile 0, all in one
// exchange phase; the host reads the last buffer the data reached.
GraphResult host_exchange_graph(std::uint32_t transfer_bytes, bool exchange, std::uint16_t host_tile,
                                bool remote_d2h, std::uint32_t output_count,
                                std::optional<std::uint32_t> fixed_address);

// The same graph with only the first `built_slices` of its output slices, of
// which the first `merged_slices` make one slice over their bytes; the
// buffer, the input and the output's shape keep their whole size. Packaging
// meets it as it meets the whole graph up to the first slice left out, where
// the merged slice passes as the slices it covers do, so a refusal there is
// the whole graph's, without building every slice.
GraphResult host_exchange_graph_head(std::uint32_t transfer_bytes, bool exchange, std::uint16_t host_tile,
                                     bool remote_d2h, std::uint32_t output_count,
                                     std::optional<std::uint32_t> fixed_address, std::uint32_t built_slices,
                                     std::uint32_t merged_slices);

// One buffer at 0x53000 preloaded with the payload's whole words and read by
// the host; nothing is sent.
GraphResult d2h_only_graph(std::uint32_t transfer_bytes, std::uint16_t tile, std::span<const std::uint8_t> payload);

// "QOR_HOST_TEST_TILES must not contain duplicates" with both counts when a
// tile is listed twice; checked before the several-tiles graph is built.
Outcome<void> require_distinct_tiles(std::span<const std::uint16_t> tiles);

// One buffer per listed tile (tensor i on the i-th tile), written and read
// back through one binding whose slices follow the list.
GraphResult multi_tile_host_graph(std::uint32_t transfer_bytes, std::span<const std::uint16_t> tiles);

// Add on logical tile 1471, exchange of the result to 274, add on 274: the
// host reads four times the word it wrote.
GraphResult host_compute_relay_graph();

}  // namespace qor_host_e2e
