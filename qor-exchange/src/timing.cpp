// The M280 tile map and exchange timing model. Physical ids pack the tile's
// row in bits 6 to 10 and its column field in bits 2 to 5; bit 5 picks the
// half of the columns, bits 0 and 1 the lane and block parity of a pair.
#include <qor/exchange/timing.hpp>

#include <cstdlib>

namespace qor_exchange {
namespace {

constexpr std::int32_t row(std::uint32_t t) { return static_cast<std::int32_t>((t >> 6) & 31u); }
constexpr std::int32_t column_field(std::uint32_t t) { return static_cast<std::int32_t>((t >> 2) & 15u); }
constexpr std::int32_t half(std::uint32_t t) { return static_cast<std::int32_t>((t >> 5) & 1u); }
constexpr std::int32_t low_column(std::uint32_t t) { return static_cast<std::int32_t>((t >> 2) & 7u); }

// Distance of the column group from the outer edge of its half.
constexpr std::int32_t folded_column(std::uint32_t t) {
  const std::int32_t field = column_field(t);
  return field <= 7 ? field : field ^ 15;
}

constexpr std::uint16_t pairs_per_block = 23;
constexpr std::uint32_t max_count = ExchangeError::max_count;

}  // namespace

std::uint16_t m280_logical_to_physical(std::uint16_t logical) noexcept {
  const unsigned pair = logical >> 1;
  const unsigned lane = logical & 1u;
  const unsigned block = pair / pairs_per_block;
  unsigned block_row = pair % pairs_per_block;
  // Odd blocks run from the last row back to the first.
  if (block & 1u) block_row = pairs_per_block - 1 - block_row;
  const unsigned column = (block >> 1) * 4 + (block & 1u);
  return static_cast<std::uint16_t>(block_row * 64 + column + lane * 2);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_mux = folded_column(source) + (half(source) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = (folded_column(destination) - source_mux) * 6;
  const std::int32_t lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = half(destination);
  if (lane >= 2) return base + (destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
  return base + (destination_half == lane ? 1 : 5);
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_edge = 4 * folded_column(source);
  const std::int32_t destination_edge = 4 * folded_column(destination);
  const std::int32_t local = half(source) * 8 + static_cast<std::int32_t>((source >> 3) & 3u);
  const std::int32_t crossing = local - column_field(destination) + ((low_column(source) >> 1) ^ 3);
  const std::int32_t turn = half(source) == half(destination) ? low_column(source) + 1 : 16 - low_column(source);
  const std::int32_t group_delta = (row(source) - row(destination)) * 2;
  return crossing + source_edge + turn - destination_edge + group_delta +
         std::abs(route_displacement(source, destination)) - 34;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count == 0 || count > max_count) return std::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace qor_exchange
