// Completion check: the static runtime's completion routine stores 1 in the
// tile's completion word and stops the supervisor in state 3. The runner polls
// the completion tile's supervisor state, the state read coming before the
// deadline test so that a trap reached in the last pass still counts, then
// reads the word.
#include <qor/runtime/run_host.hpp>

#include "run_failure.hpp"
#include "try.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qor_runtime {
namespace {

constexpr std::uint32_t supervisor = 0;
constexpr std::uint32_t completion_trap = 3;
constexpr std::uint32_t completion_stored = 1;

// The static runtime stops within a few instructions of the final handshake;
// a second is far beyond that on a healthy device.
constexpr std::chrono::seconds completion_timeout{1};
constexpr std::chrono::microseconds completion_poll_interval{100};

}  // namespace

Result<bool> completion_reached(const qor_driver::Device& device, std::uint16_t tile) {
  auto state = device.tile_context_state(tile, supervisor);
  if (!state) {
    if (state.error().as<qor_driver::DriverError::Timeout>() != nullptr) return false;
    return std::unexpected(RuntimeError(state.error()));
  }
  return *state == completion_trap;
}

Result<void> verify_runtime_completion(const qor_driver::Device& device, const qor_package::Application& package) {
  // Only the first binding of that name counts.
  const auto binding = std::ranges::find(package.outputs, "runtime-completion", &qor_package::Binding::name);
  if (binding == package.outputs.end() || binding->slices.empty()) {
    return runtime_error("application has no runtime completion binding");
  }
  const qor_package::RegionSlice& slice = binding->slices.front();
  QOR_ASSIGN_OR_RETURN(const std::uint16_t tile, to_u16(slice.tile));

  const auto deadline = std::chrono::steady_clock::now() + completion_timeout;
  while (true) {
    QOR_ASSIGN_OR_RETURN(const bool reached, completion_reached(device, tile));
    if (reached) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(run_failure("host graph did not complete", device, package));
    }
    std::this_thread::sleep_for(completion_poll_interval);
  }

  QOR_ASSIGN_OR_RETURN(const std::uint32_t word, device.read_tile_word(tile, slice.tile_address));
  if (word != completion_stored) {
    return runtime_error("host graph reached its completion trap before storing completion");
  }
  return {};
}

}  // namespace qor_runtime
