// Which whole-word output slices of the direct test at a fixed address the
// packager needs to see to refuse the run as it refuses the whole of it.
#pragma once

#include <cstdint>

namespace qor_host_e2e {

struct DecidingSlices {
  std::uint32_t built = 0;   // the slices from the first through the last that decides
  std::uint32_t merged = 0;  // of those, the first ones that go out as one slice

  friend bool operator==(const DecidingSlices&, const DecidingSlices&) = default;
};

// The slices of `slices` (one or more) of `slice_bytes` bytes each (a
// multiple of 4) from `address` (4-aligned) whose packaging fails exactly as
// the whole graph's does; all of them where the sizes leave that open.
DecidingSlices slices_deciding_refusal(std::uint32_t address, std::uint32_t slice_bytes, std::uint32_t slices);

}  // namespace qor_host_e2e
