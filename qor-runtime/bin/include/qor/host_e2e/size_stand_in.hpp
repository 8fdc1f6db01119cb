// A run whose buffers no tile holds is refused before it draws its payload or
// builds every output slice: packaging a small stand-in of its graph meets
// each check as the real graph would, up to the one that refuses it, so the
// refusal and its message are the real run's.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/settings.hpp>
#include <qor/host_e2e/test_mode.hpp>

#include <cstdint>
#include <optional>

namespace qor_host_e2e {

struct StandIn {
  std::uint32_t payload_length = 0;  // of the payload drawn for it
  std::uint32_t output_slices = 0;   // of the direct test's slices it builds
  std::uint32_t merged_slices = 0;   // of those, the first ones it builds as one slice

  friend bool operator==(const StandIn&, const StandIn&) = default;
};

// The stand-in for a run whose largest buffer outgrows the package window,
// none for a run small enough to be built whole or that packages its graph
// before it draws its payload. The direct test reads QOR_HOST_TEST_ADDRESS
// here, as its graph builder would.
Outcome<std::optional<StandIn>> size_stand_in(const TestSettings& settings, TestMode mode,
                                              std::uint32_t payload_length);

}  // namespace qor_host_e2e
