// The logical-to-physical tile list of the M280 topology.
#include <qor/exchange/timing.hpp>
#include <qor/exchange/topology.hpp>

namespace qor_exchange {
namespace {

// 1472 tiles are 32 blocks of 23 pairs of two lanes, the layout m280_logical_to_physical maps.
constexpr std::uint16_t m280_tile_count = 1472;

}  // namespace

Topology Topology::m280() {
  std::vector<std::uint16_t> logical_to_physical(m280_tile_count);
  for (std::uint16_t logical = 0; logical < m280_tile_count; ++logical) {
    logical_to_physical[logical] = m280_logical_to_physical(logical);
  }
  return Topology(std::move(logical_to_physical));
}

// Ids at or past the table's end, such as 1472 on M280, give a tile error carrying the logical id.
std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

}  // namespace qor_exchange
