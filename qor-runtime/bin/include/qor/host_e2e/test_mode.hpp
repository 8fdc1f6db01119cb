// Which test runs: the first rule that applies of compute relay, device to
// host only, initialized exchange, several tiles and the direct test (which
// becomes the exchange test with the exchange or remote read-back switch).
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/settings.hpp>

namespace qor_host_e2e {

enum class TestMode { ComputeRelay, DeviceToHostOnly, InitializedExchange, MultiTile, Direct };

// The selected mode, or the failed check of its row.
Outcome<TestMode> select_mode(const TestSettings& settings);

}  // namespace qor_host_e2e
