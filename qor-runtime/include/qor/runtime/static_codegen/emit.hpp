// The generator of every tile's control program: host input phases, then the
// tile's exchange steps and kernel runs in phase order, then host output
// phases, then a jump to the static runtime's completion routine.
#pragma once

#include <qor/compiler/tile_program.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/static_codegen/tile_code.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qor_runtime::static_codegen {

// Linked symbol addresses by name.
using SymbolMap = std::map<std::string, std::uint32_t>;

// A copy run right after a host input phase, from the staging range to the
// data's own place.
struct HostCopy {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint32_t words = 0;

  friend bool operator==(const HostCopy&, const HostCopy&) = default;
};

// One host transfer as one tile sees it, in host layout order.
struct HostPhaseCall {
  std::optional<HostCopy> copy;
  // The tile's plan for the transfer, or its follower block when inactive.
  std::uint32_t address = 0;
  bool active = false;

  friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// The symbol's address, or "static runtime has no {} symbol".
Result<std::uint32_t> symbol(const SymbolMap& symbols, const std::string& name);

// Copies `copy.words` words through the runtime's word copy routine.
Result<void> emit_copy(TileCode& code, const SymbolMap& symbols, const HostCopy& copy);

// Active phases are called one by one; each run of consecutive inactive
// phases becomes one repeat of its first address.
Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhaseCall> calls);

// The tile's control program as little-endian bytes.
Result<std::vector<std::uint8_t>> emit(const qor_compiler::LoweredTileProgram& program, std::uint32_t base,
                                       const SymbolMap& symbols, std::span<const std::uint32_t> plan_addresses,
                                       std::span<const HostPhaseCall> host_inputs,
                                       std::span<const HostPhaseCall> host_outputs);

}  // namespace qor_runtime::static_codegen
