// Which test runs: the first rule that applies of compute relay, device to
// host only, initialized exchange, several tiles and the direct test (which
// becomes the exchange test with the exchange or remote read-back switch).
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/settings.hpp>

#include <cstdint>

namespace qor_host_e2e {

enum class TestMode { ComputeRelay, DeviceToHostOnly, InitializedExchange, MultiTile, Direct };

// The selected mode, or the failed check of its row.
Outcome<TestMode> select_mode(const TestSettings& settings);

// Whether the mode draws its payload only once its graph is packaged. The
// several-tiles graph and package read none of it, while its payload, a
// slice for every listed tile, can be many times what any tile holds: so its
// list and sizes are checked before anything is drawn.
bool draws_payload_after_packaging(TestMode mode);

// The most payload bytes that one tile's buffer must hold: a slice for each
// listed tile, the one word the compute relay sends, else the whole payload.
std::uint32_t largest_tile_buffer(const TestSettings& settings, TestMode mode, std::uint32_t payload_length);

}  // namespace qor_host_e2e
