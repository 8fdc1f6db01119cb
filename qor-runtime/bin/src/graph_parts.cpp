/*
 * Small builders for the pieces of hand-made test graphs: host bindings, whole-lifetime home
 * allocations and add kernel commands.
 */
#include <qor/host_e2e/graph_parts.hpp>

namespace qor_host_e2e {

qor_package::Binding binding(std::string name, std::uint16_t physical_tile, std::uint32_t address,
                             std::uint32_t bytes) {
  return repeated_binding(std::move(name), physical_tile, address, bytes, 1, 0);
}

qor_package::Binding repeated_binding(std::string name, std::uint16_t physical_tile, std::uint32_t address,
                                      std::uint32_t bytes, std::uint32_t count, std::uint32_t merged) {
  // The shape stays bytes times count even when the first merged slices are folded into one. With
  // bytes 16, count 4 and merged 2, the slices sit at offsets 0 (32 bytes), 32 and 48.
  qor_package::Binding result{std::move(name), "u8", {bytes * count}, {}};
  result.slices.reserve(count - merged + 1);
  if (merged != 0) result.slices.push_back({physical_tile, address, 0, std::uint64_t{merged} * bytes});
  for (std::uint32_t i = merged; i < count; ++i) {
    result.slices.push_back({physical_tile, address + i * bytes, std::uint64_t{i} * bytes, bytes});
  }
  return result;
}

qor_compiler::Allocation home(qor_compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t size) {
  return {tensor, tile, address, size, 0, live_forever, qor_compiler::AllocationKind::Home{}};
}

qor_compiler::KernelCommand add_u32(std::uint16_t tile, qor_compiler::TensorId output,
                                    qor_compiler::TensorId input, std::string role) {
  // Both operands are the same input, so the kernel doubles it.
  return {tile, output, {input, input}, {"add_u32", {1}, 1, std::move(role), 4}};
}

}  // namespace qor_host_e2e
