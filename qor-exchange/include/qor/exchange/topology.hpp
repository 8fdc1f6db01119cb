// The M280 topology: the one translation from logical tiles (as schedules
// number them) to physical tile ids (as the device, the package and the
// exchange words use them), and the planning of exchanges between tiles.
#pragma once

#include <qor/exchange/error.hpp>
#include <qor/exchange/exchange_row.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace qor_exchange {

class Topology {
 public:
  // The M280 topology of 1472 tiles.
  static Topology m280();

  // The number of logical tiles.
  std::size_t tile_count() const noexcept { return logical_to_physical_.size(); }

  // The physical id of a logical tile; Tile(logical) when it is outside the topology.
  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // A single-receiver exchange of `count` words that starts as early as the
  // fabric allows (every receive lands at cycle 112). Checks, in order: Count,
  // DuplicateTile, Tile.
  std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  // An exchange of `count` words to every receiver in the list, starting
  // `schedule_offset` cycles after the earliest start at which no receive
  // cycle is negative. Checks, in order: Count, Tile (sender), ReceiverSet,
  // Schedule (start and receive cycles must fit 12 bits).
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receiver_logical,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace qor_exchange
