// The M280 exchange timing model the rows are built from: the logical tile
// rule, the route displacement and mux time between two physical tiles, the
// direction a send leaves in, and the word counts one exchange may carry.
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>
#include <expected>

namespace qor_exchange {

// The M280 rule: pairs of logical tiles side by side, 23 pairs per block up or
// down the rows, two blocks per column group.
std::uint16_t m280_logical_to_physical(std::uint16_t logical) noexcept;

// The signed route displacement from one physical tile to another (-47 to 47 on M280).
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept;

// Cycles from the sender's send to the receiver's mux (-78 to 112 on M280).
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

// 1 when the route displacement is at least 1, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// Word counts 1 to 4148, else Count(count).
std::expected<void, ExchangeError> validate_count(std::uint32_t count);

}  // namespace qor_exchange
