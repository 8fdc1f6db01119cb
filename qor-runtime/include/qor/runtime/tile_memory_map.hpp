// Where the packager puts things in every tile's SRAM: the linked image and
// control programs below the host exchange window, the packager's own host
// data inside that window, and the plan region above the exchange receive
// window.
#pragma once

#include <cstdint>

namespace qor_runtime {

// The linked static runtime and kernels start here on every tile, and every
// tile starts executing here.
inline constexpr std::uint32_t image_base = 0x4C010;
// The longest control program must end at or below this address.
inline constexpr std::uint32_t code_region_end = 0x50000;
// The tile address every tile-to-host transfer's zero-byte read names.
inline constexpr std::uint32_t host_command_address = 0x50160;
// Host packet words and the staging range live in [runtime_host_data_base,
// host_window_end).
inline constexpr std::uint32_t runtime_host_data_base = 0x50180;
inline constexpr std::uint32_t host_window_end = 0x54000;
// Exchange plans, the follower block, host phase plans and the completion
// word start here.
inline constexpr std::uint32_t plan_region_base = 0x58000;

// Segment flags of the pieces of a tile image.
inline constexpr std::uint32_t code_segment_flags = 5;
inline constexpr std::uint32_t packet_segment_flags = 1;
inline constexpr std::uint32_t data_segment_flags = 3;

}  // namespace qor_runtime
