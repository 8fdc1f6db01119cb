// The executable graph the packager takes in: a hand-built schedule (logical
// tiles) with the initial contents of its buffers and the bindings through
// which data leaves the device or crosses to and from the host (physical
// tiles).
#pragma once

#include <qor/compiler/schedule.hpp>
#include <qor/package/application.hpp>

#include <cstdint>
#include <vector>

namespace qor_runtime {

// Initial contents of the allocation on the same logical tile and address;
// the words are stored little-endian.
struct InitialBuffer {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

struct ExecutableGraph {
  qor_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Device output bindings, slices on physical tiles.
  std::vector<qor_package::Binding> outputs;
  std::vector<qor_package::Binding> host_inputs;
  std::vector<qor_package::Binding> host_outputs;
};

}  // namespace qor_runtime
