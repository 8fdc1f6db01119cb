// What exchange lowering makes of one exchange phase: at most one epoch, its
// transfer groups with their patched rows, every participating tile's program
// for the epoch, and the epoch's cost.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/compiler/model.hpp>
#include <qor/exchange/exchange_row.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

namespace qor_compiler {

enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
  std::uint32_t launches = 0;
  // The phase's final horizon.
  std::uint64_t estimated_cycles = 0;
  // One copy per group, whatever its number of destinations.
  std::uint64_t payload_words = 0;
  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  // Ascending and distinct.
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  qor_exchange::ExchangeRow sender{};
  // One per destination, in the order of destination_tiles.
  std::vector<qor_exchange::ExchangeRow> receivers;
  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct LoweredExchangeEpoch {
  // Slot by slot, and within a slot in group order.
  std::vector<LoweredExchangeGroup> groups;
  // Every tile that is a source or destination of a group, with its program.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  // The tile's program for the epoch, or the idle row when it has no part in it.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  // The exchange phase's index in the schedule.
  std::uint64_t phase = 0;
  // Empty when the phase has no transfer, otherwise exactly one.
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;
  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// Refuses a transfer to its own source or of 0 bytes, and a second transfer of
// one tensor to one tile within the phase.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

// Whether two groups share a tile role and so may not run in one time slot.
bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations);

}  // namespace qor_compiler
