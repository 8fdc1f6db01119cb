// Timing of the M280 exchange fabric between physical tiles: the route
// displacement, the mux time from a sender to a receiver's mux, the direction
// in which a send must leave to reach its receiver, and a receiver's phase.
// The epoch model uses these to place every word on the receiver's timeline.
#pragma once

#include <cstdint>

namespace qor_sim {

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Cycles from a word on the sender's bus to the receiver's mux; negative
// values are a schedule offset that absorbs sync skew, not a latency.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// 1 when the route runs forward (displacement at least 1), else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Twice the receiver's row: the landing latency a receive must allow for.
inline std::uint32_t receiver_phase(std::uint32_t receiver) {
    return (receiver >> 6) * 2;
}

}  // namespace qor_sim
