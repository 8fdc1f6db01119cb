// The fabric arithmetic of the M280 topology, written from the tile id fields:
// row (bits 6-10), column field (bits 2-5, its top bit the half), folded
// column (distance from the outer edge of the half) and lane bits (0-1).
#include "fabric.hpp"

#include <cstdlib>

namespace qor_sim {
namespace {

// Example: tile 0x1C5 (453) has row 7, column field 1, half 0, folded column 1 and lane bits 1.
std::int32_t row(std::uint32_t t) {
    return static_cast<std::int32_t>((t >> 6) & 31);
}
std::int32_t column_field(std::uint32_t t) {
    return static_cast<std::int32_t>((t >> 2) & 15);
}
std::int32_t half(std::uint32_t t) {
    return column_field(t) >> 3;
}
std::int32_t low_column(std::uint32_t t) {
    return static_cast<std::int32_t>((t >> 2) & 7);
}
std::int32_t folded_column(std::uint32_t t) {
    const std::int32_t field = column_field(t);
    // Fields 8 to 15 fold back, so field 12 gives 3; each half then counts 0 to 7.
    return field <= 7 ? field : 15 - field;
}

}  // namespace

// The result is a multiple of 6 plus 1, 2, 4 or 5, so it is never zero. Example: from tile 0 to
// 0x1C5, source_mux is 0 and base is 6, and lane 1 in half 0 adds 5, giving 11.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t source_mux = folded_column(source) + (half(source) ^ static_cast<std::int32_t>(source & 1));
    const std::int32_t base = (folded_column(destination) - source_mux) * 6;
    const auto lane = static_cast<std::int32_t>(destination & 3);
    const std::int32_t destination_half = half(destination);
    if (lane >= 2) {
        return base + (destination_half == static_cast<std::int32_t>(destination & 1) ? 2 : 4);
    }
    return base + (destination_half == lane ? 1 : 5);
}

// The sum of signed terms can come out negative, which is why move_data never commits before the
// bus cycle.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t source_edge = 4 * folded_column(source);
    const std::int32_t destination_edge = 4 * folded_column(destination);
    const std::int32_t local = half(source) * 8 + static_cast<std::int32_t>((source >> 3) & 3);
    const std::int32_t crossing = local - column_field(destination) + ((low_column(source) >> 1) ^ 3);
    const std::int32_t turn = half(source) == half(destination) ? low_column(source) + 1 : 16 - low_column(source);
    const std::int32_t group_delta = (row(source) - row(destination)) * 2;
    return crossing + source_edge + turn - destination_edge + group_delta +
           std::abs(route_displacement(source, destination)) - 34;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
    // Because the displacement is never zero, positive routes use direction 1 and negative ones
    // direction 2.
    return route_displacement(source, destination) >= 1 ? 1 : 2;
}

}  // namespace qor_sim
