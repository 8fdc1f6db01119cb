// The host runner: executes a validated package on the accelerator and
// returns the bytes its host calls produce. One straight run opens and
// initialises the device, replays the configuration image, loads the package,
// performs its configuration writes, starts the host exchange session, runs
// every host call once in list order, sends the final handshake and checks
// that the completion tile stopped after storing its completion word.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/package/application.hpp>
#include <qor/runtime/error.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor_runtime {

// Runs the package and returns its host output bytes, as long as the largest
// end of any output slice, zero where no slice writes. A package without host
// calls is refused before anything else; past that, every signal of the
// calling thread stays blocked afterwards, whatever the outcome.
Result<std::vector<std::uint8_t>> run_host(const qor_package::Application& package,
                                           std::span<const std::uint8_t> bootloader,
                                           std::span<const std::uint8_t> configuration,
                                           std::string_view device_path, std::span<const std::uint8_t> input);

// The prefix of the host input that the call's input slices cover (a view).
Result<std::span<const std::uint8_t>> call_input(const qor_package::HostCall& call,
                                                 std::span<const std::uint8_t> input);

// Whether the tile's supervisor sits in the completion trap (state 3); a state
// read that times out counts as not yet.
Result<bool> completion_reached(const qor_driver::Device& device, std::uint16_t tile);

// Waits up to one second for the completion tile's trap, then requires its
// completion word to read 1.
Result<void> verify_runtime_completion(const qor_driver::Device& device, const qor_package::Application& package);

}  // namespace qor_runtime
