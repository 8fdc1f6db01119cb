// The schedule's records: phases (the time axis of a run), the transfers and
// kernel commands they hold, and the SRAM allocations that keep the tensors,
// each with its tile, address, size and the half-open phase range in which it
// is live. Tiles are logical tile numbers throughout.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_compiler {

struct TensorId {
  std::size_t value = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

struct OpId {
  std::size_t value = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  // The size of the copy; the lowering takes only a positive multiple of 4.
  std::uint32_t bytes = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct SpecializationKey {
  // Names the kernel: its entry symbol is "qor_stack_" followed by this.
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  // In argument order.
  std::vector<TensorId> inputs;
  SpecializationKey specialization;
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// One step of the time axis: an exchange phase copies tensors between tiles,
// a compute phase runs kernels on tiles.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };

  Phase(Exchange exchange) : value(std::move(exchange)) {}
  Phase(Compute compute) : value(std::move(compute)) {}

  std::variant<Exchange, Compute> value;
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Home is the tensor's own buffer on a tile; ExchangeStaging is the buffer
// that receives the tensor in exchange phase `phase`.
struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  struct ExchangeStaging {
    std::size_t phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  AllocationKind(Home home) : value(home) {}
  AllocationKind(ExchangeStaging staging) : value(staging) {}

  bool is_home() const { return std::holds_alternative<Home>(value); }
  // The exchange phase that fills a staging buffer; none for Home.
  std::optional<std::size_t> staging_phase() const {
    if (const auto* staging = std::get_if<ExchangeStaging>(&value)) return staging->phase;
    return std::nullopt;
  }

  std::variant<Home, ExchangeStaging> value;
  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// One SRAM buffer, live in the phases [live_from, live_until).
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind = AllocationKind::Home{};
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

}  // namespace qor_compiler

template <>
struct std::hash<qor_compiler::TensorId> {
  std::size_t operator()(const qor_compiler::TensorId& id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
