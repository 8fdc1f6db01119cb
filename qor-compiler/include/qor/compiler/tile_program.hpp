// One logical tile's program, phase by phase: its exchange program (or the
// idle row) for every exchange epoch, and its kernel commands with resolved
// buffer addresses (or one idle step) for every compute phase.
#pragma once

#include <qor/compiler/model.hpp>
#include <qor/exchange/instructions.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace qor_compiler {

// The row of a tile with no part in an epoch: sans 0, sync 1, return. Its
// first word tells it apart from an exchange program, which begins with the
// exchange entry word 0x41800003.
inline constexpr std::array<std::uint32_t, 9> idle_row = {
    qor_exchange::sans_0, qor_exchange::sync_1, qor_exchange::return_word, 0, 0, 0, 0, 0, 0};

struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  std::uint32_t output_address = 0;
  // One per input, in the command's order.
  std::vector<std::uint32_t> input_addresses;
  SpecializationKey specialization;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

struct LoweredTileStep {
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    std::vector<std::uint32_t> row;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  using Compute = LoweredComputeCommand;
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    friend bool operator==(const IdleCompute&, const IdleCompute&) = default;
  };

  LoweredTileStep(Exchange exchange) : value(std::move(exchange)) {}
  LoweredTileStep(Compute compute) : value(std::move(compute)) {}
  LoweredTileStep(IdleCompute idle) : value(idle) {}

  std::variant<Exchange, Compute, IdleCompute> value;
  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

}  // namespace qor_compiler
