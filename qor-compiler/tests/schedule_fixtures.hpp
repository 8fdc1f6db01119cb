// Small builders for the schedules the lowering tests use.
#pragma once

#include <qor/compiler/schedule.hpp>
#include <qor/exchange/program_builder.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qor_compiler::testing {

// A lifetime end no phase reaches, so buffers built with it stay live for the whole schedule.
inline constexpr std::size_t forever = std::numeric_limits<std::size_t>::max();

// Home buffers from this helper are live from phase 0 onward and default to 64 bytes.
inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size = 64) {
  return {TensorId{tensor}, tile, address, size, 0, forever, AllocationKind::Home{}};
}

// The phase recorded in the kind is set separately from the live range [live_from, live_until), so
// tests can make the two disagree.
inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                          std::size_t live_from, std::size_t live_until, std::uint32_t size = 64) {
  return {TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::ExchangeStaging{phase}};
}

// The default of 64 bytes matches the default buffer size of home and staging.
inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
                         std::uint32_t bytes = 64) {
  return {source, destination, TensorId{tensor}, bytes};
}

// tile_count defaults to 1472, the tile count the lowering tests expect for the m280 topology.
inline Schedule schedule_of(std::vector<Phase> phases, std::vector<Allocation> allocations,
                            std::uint16_t tile_count = 1472) {
  Schedule schedule;
  schedule.phases = std::move(phases);
  schedule.allocations = std::move(allocations);
  schedule.tile_count = tile_count;
  return schedule;
}

// The failure's debug form, or a note that the call succeeded.
template <class T>
std::string error_of(const std::expected<T, CompileError>& result) {
  return result ? std::string("no error") : result.error().debug();
}

// The total cycle advance of a finished program.
inline std::uint32_t program_cycles(const std::vector<std::uint32_t>& program) {
  // If planning fails, the test records a failure and returns 0, so the caller's cycle comparisons
  // fail as well.
  const auto cycles = qor_exchange::plan_event_cycles(program);
  EXPECT_TRUE(cycles.has_value());
  return cycles.value_or(0);
}

}  // namespace qor_compiler::testing
