/*
 * Turns the test settings into a single test mode and refuses switches that do not fit together.
 * It also answers two questions the run asks of a mode: whether the payload is drawn after
 * packaging, and how large the largest tile buffer is.
 */
#include <qor/host_e2e/test_mode.hpp>

#include <fmt/format.h>

namespace qor_host_e2e {
namespace {

// The mode, unless a tile list was given along with its switch.
Outcome<TestMode> without_tile_list(const TestSettings& settings, TestMode mode, const char* switch_name) {
  if (settings.tiles) return fail(fmt::format("QOR_HOST_TEST_TILES cannot be combined with {}", switch_name));
  return mode;
}

}  // namespace

Outcome<TestMode> select_mode(const TestSettings& settings) {
  // The switches are tried in this order. Compute relay wins over d2h_only, which wins over
  // initialized exchange, and a tile list on its own picks MultiTile.
  if (settings.compute_relay) {
    // The relay carries exactly one u32, so a byte count of 8 fails here before the tile list is
    // even checked.
    if (settings.bytes != 4) {
      return fail(fmt::format("compute relay operates on one u32: QOR_HOST_TEST_BYTES is {}, expected 4",
                              settings.bytes));
    }
    return without_tile_list(settings, TestMode::ComputeRelay, "QOR_HOST_TEST_COMPUTE_RELAY");
  }
  if (settings.d2h_only) {
    return without_tile_list(settings, TestMode::DeviceToHostOnly, "QOR_HOST_TEST_D2H_ONLY");
  }
  if (settings.initialized_exchange) {
    if (!settings.exchange) return fail("QOR_HOST_TEST_INITIALIZED_EXCHANGE requires QOR_HOST_TEST_EXCHANGE");
    return without_tile_list(settings, TestMode::InitializedExchange, "QOR_HOST_TEST_INITIALIZED_EXCHANGE");
  }
  if (settings.tiles) return TestMode::MultiTile;
  return TestMode::Direct;
}

bool draws_payload_after_packaging(TestMode mode) { return mode == TestMode::MultiTile; }

std::uint32_t largest_tile_buffer(const TestSettings& settings, TestMode mode, std::uint32_t payload_length) {
  // Only these two modes size tile buffers by the settings' byte count; every other mode uses the
  // payload length.
  if (mode == TestMode::MultiTile || mode == TestMode::ComputeRelay) return settings.bytes;
  return payload_length;
}

}  // namespace qor_host_e2e
