// A schedule: its phases are the time axis of a run, its allocations the SRAM
// buffers that hold the tensors. Lowering turns it into one program per
// logical tile.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/compiler/exchange_lowering.hpp>
#include <qor/compiler/model.hpp>
#include <qor/compiler/tile_program.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

namespace qor_exchange {
class Topology;
}

namespace qor_compiler {

struct Schedule {
  std::vector<Layout> layouts;
  // A phase's index in this list is its time.
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  // Tile programs are made for logical tiles 0 to tile_count - 1.
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  // One record per exchange phase, in phase order: its epoch (none without
  // transfers) with every participating tile's program for it.
  std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const qor_exchange::Topology& topology) const;

  // One program per tile 0 to tile_count - 1, in tile order.
  std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const qor_exchange::Topology& topology) const;

  // The first Home allocation of the tensor on the tile.
  std::expected<std::uint32_t, CompileError> home_address(TensorId tensor, std::uint16_t tile) const;

  // Where a compute phase reads an input: the first staging buffer of the
  // tensor on the tile whose lifetime ends at that phase, else its Home buffer.
  std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                   std::size_t compute_phase) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace qor_compiler
