// Every device wait budget of the driver, with the reason for its value.
#pragma once

#include <chrono>

namespace qor_driver::timeouts {

// A mark or a host call handshake is taken once every tile has reached the
// matching point of its program; a loader batch copies 64 tile images. Ten
// seconds is far beyond either on a healthy device, so a time-out means the
// device has stopped answering.
inline constexpr std::chrono::seconds hsp_mark{10};
inline constexpr std::chrono::seconds host_call_handshake{10};

// The hardware autoloader copies at most 4 KiB to every tile.
inline constexpr std::chrono::seconds hardware_autoloader{2};

// A debug instruction or a context stop completes within a few device cycles;
// these waits poll without sleeping, so the budget stays short.
inline constexpr std::chrono::milliseconds tile_debug{100};

// Pause between two reads of a mark, handshake or autoloader register.
inline constexpr std::chrono::microseconds poll_interval{100};

}  // namespace qor_driver::timeouts
