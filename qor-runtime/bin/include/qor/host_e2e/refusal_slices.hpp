// How many whole-word output slices of the direct test at a fixed address the
// packager needs to see to refuse the run as it refuses the whole of it.
#pragma once

#include <cstdint>

namespace qor_host_e2e {

// The length of a head of the `slices` (one or more) slices of `slice_bytes`
// bytes each (a multiple of 4) from `address` (4-aligned) whose packaging
// fails exactly as the whole graph's does; all of them where the sizes leave
// that open.
std::uint32_t slices_deciding_refusal(std::uint32_t address, std::uint32_t slice_bytes, std::uint32_t slices);

}  // namespace qor_host_e2e
