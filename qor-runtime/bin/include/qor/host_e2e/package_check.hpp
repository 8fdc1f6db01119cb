// The device-to-host-only test's look into its own package before the run:
// the output buffer's segment must already carry the expected bytes.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/package/application.hpp>

#include <cstdint>
#include <span>

namespace qor_host_e2e {

// Finds the tile image of the slice's physical tile and that image's segment
// at the slice's address; the segment's file bytes must begin with
// `expected`. The program passes the first slice of its first host output.
Outcome<void> check_preloaded_output(const qor_package::Application& package, const qor_package::RegionSlice& slice,
                                     std::span<const std::uint8_t> expected);

}  // namespace qor_host_e2e
