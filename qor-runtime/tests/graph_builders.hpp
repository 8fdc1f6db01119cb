// Small graph records for the packager's tests: allocations, bindings and the
// default direct graph (one 64-byte buffer at 0x53FC0 on logical tile 0, read
// in from and written back to the host).
#pragma once

#include <qor/runtime/graph.hpp>
#include <qor/runtime/host_layout.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace qor_runtime::testing {

// A Home allocation of size bytes at address on logical tile tile, with 0 and the largest
// std::size_t in its two remaining numeric fields.
inline qor_compiler::Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                                     std::uint32_t size) {
  return {qor_compiler::TensorId{tensor}, tile, address, size, 0, std::numeric_limits<std::size_t>::max(),
          qor_compiler::AllocationKind::Home{}};
}

// A single "u8" binding whose whole shape is bytes, narrowed to 32 bits. Its one slice puts file
// bytes 0..bytes at address on a physical tile; package_graph_test passes Topology::physical(...)
// here.
inline qor_package::Binding binding(std::string name, std::uint32_t physical_tile, std::uint32_t address,
                                    std::uint64_t bytes) {
  return {std::move(name), "u8", {static_cast<std::uint32_t>(bytes)}, {{physical_tile, address, 0, bytes}}};
}

inline ExecutableGraph empty_graph() {
  ExecutableGraph graph;
  // 1472 is the tile count package_graph requires for the direct M280 runtime; 1471 fails in
  // FailuresOfTheGraph.
  graph.schedule.tile_count = 1472;
  return graph;
}

inline ExecutableGraph default_direct_graph() {
  ExecutableGraph graph = empty_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x53FC0, 64));
  graph.host_inputs.push_back(binding("input", 0, 0x53FC0, 64));
  graph.host_outputs.push_back(binding("output", 0, 0x53FC0, 64));
  return graph;
}

inline StaticHostTransfer to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t host_offset,
                                  std::uint32_t bytes) {
  // Expected transfers carry no copy_destination, meaning the data lands at its own address and is
  // not staged.
  return {HostDirection::ToTile, tile, address, host_offset, bytes, std::nullopt};
}

inline StaticHostTransfer to_host(std::uint16_t tile, std::uint32_t address, std::uint32_t host_offset,
                                  std::uint32_t bytes) {
  return {HostDirection::ToHost, tile, address, host_offset, bytes, std::nullopt};
}

}  // namespace qor_runtime::testing
