#include <qor/host_e2e/size_stand_in.hpp>

#include <qor/host_e2e/refusal_slices.hpp>
#include <qor/package/application.hpp>

#include <algorithm>

namespace qor_host_e2e {
namespace {

// Host transfer programs name tile bytes below 1 MiB only, so planning
// refuses a preloaded buffer many times that size before it looks at the
// preload; the stand-in then needs none.
constexpr std::uint32_t preload_sample_limit = 16u << 20;

// The packager refuses a preload whose whole words outgrow the buffer. One
// word past the buffer, cut to the real payload, outgrows it exactly when the
// real payload does.
std::uint32_t preload_sample(std::uint32_t buffer_bytes, std::uint32_t payload_length) {
  if (buffer_bytes > preload_sample_limit) return 0;
  return std::min(payload_length, buffer_bytes / 4 * 4 + 4);
}

// Tile-to-host transfers move whole, aligned words: the first output slice
// refuses any other, so the slices after it never matter.
bool first_output_slice_refused(std::uint32_t slice_bytes, std::optional<std::uint32_t> fixed_address) {
  return slice_bytes % 4 != 0 || (fixed_address && *fixed_address % 4 != 0);
}

}  // namespace

Outcome<std::optional<StandIn>> size_stand_in(const TestSettings& settings, TestMode mode,
                                              std::uint32_t payload_length) {
  if (draws_payload_after_packaging(mode) ||
      largest_tile_buffer(settings, mode, payload_length) <= qor_package::package_window_size) {
    return std::nullopt;
  }
  StandIn stand_in{0, settings.outputs};
  if (mode == TestMode::DeviceToHostOnly) stand_in.payload_length = preload_sample(settings.bytes, payload_length);
  if (mode == TestMode::Direct && !settings.exchange && !settings.remote_d2h) {
    const auto address = host_test_address();
    if (!address) return std::unexpected(address.error());
    if (first_output_slice_refused(settings.bytes, *address)) {
      stand_in.output_slices = 1;
    } else if (*address) {
      const auto deciding = slices_deciding_refusal(**address, settings.bytes, settings.outputs);
      stand_in.output_slices = deciding.built;
      stand_in.merged_slices = deciding.merged;
    }
  }
  return stand_in;
}

}  // namespace qor_host_e2e
