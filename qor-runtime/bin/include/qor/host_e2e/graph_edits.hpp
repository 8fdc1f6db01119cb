// Changes the program makes to a built graph: the initialized exchange
// conversion, the move of a single-buffer graph to QOR_HOST_TEST_ADDRESS and
// the two diagnostic device outputs of the exchange test.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/runtime/graph.hpp>

#include <cstdint>
#include <span>

namespace qor_host_e2e {

// Turns the exchange test into the initialized exchange test: the source
// buffer starts out holding the payload's whole words instead of being sent
// by the host, so every host input binding goes.
Outcome<void> convert_to_initialized_exchange(qor_runtime::ExecutableGraph& graph,
                                              std::span<const std::uint8_t> payload);

// Moves the one buffer of a graph without phases to `address`, together with
// every host slice and initial buffer, each keeping its distance from the
// buffer's start. Device outputs are not touched.
Outcome<void> relocate_direct_host_graph(qor_runtime::ExecutableGraph& graph, std::uint32_t address);

// Adds "diagnostic-source" on the first Home buffer of logical tile 0 and
// "diagnostic-relay" on the first phase-0 staging buffer of logical tile 1,
// each transfer_bytes long; a graph without both buffers stops the run.
Outcome<void> add_diagnostic_outputs(qor_runtime::ExecutableGraph& graph, std::uint32_t transfer_bytes);

}  // namespace qor_host_e2e
