// The small pieces every test graph is made of: the search windows, the
// lifetimes, and constructors for bindings, Home buffers and add kernels.
#pragma once

#include <qor/compiler/memory.hpp>
#include <qor/compiler/model.hpp>
#include <qor/package/application.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace qor_host_e2e {

// Host buffers sit where host data lands, exchange buffers where exchange
// receives land (both searched from the top), data buffers above the plans.
inline constexpr qor_compiler::MemoryConstraint host_window{0x50000, 0x54000, 32, qor_compiler::MemoryPlacement::High};
inline constexpr qor_compiler::MemoryConstraint exchange_window{0x50000, 0x58000, 32,
                                                                qor_compiler::MemoryPlacement::High};
inline constexpr qor_compiler::MemoryConstraint data_window{0x60000, 0xE8000, 32, qor_compiler::MemoryPlacement::Low};

// The device-to-host-only buffer's fixed address.
inline constexpr std::uint32_t d2h_only_address = 0x53000;

// Lifetimes as half-open phase ranges.
inline constexpr std::size_t live_forever = std::numeric_limits<std::size_t>::max();

inline constexpr std::uint16_t m280_tile_count = 1472;

// One slice of `bytes` at file offset 0; dtype "u8", shape [bytes].
qor_package::Binding binding(std::string name, std::uint16_t physical_tile, std::uint32_t address,
                             std::uint32_t bytes);

// `count` consecutive slices of `bytes` on one tile, slice i at address +
// i x bytes and file offset i x bytes, the first `merged` (at most `count`)
// of them made one slice over their bytes; shape [bytes x count]. The caller
// makes sure that address + bytes x count fits 32 bits.
qor_package::Binding repeated_binding(std::string name, std::uint16_t physical_tile, std::uint32_t address,
                                      std::uint32_t bytes, std::uint32_t count, std::uint32_t merged);

// A Home buffer live for the whole schedule.
qor_compiler::Allocation home(qor_compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t size);

// The add kernel run on one u32 with the same tensor as both inputs, so it
// doubles it.
qor_compiler::KernelCommand add_u32(std::uint16_t tile, qor_compiler::TensorId output,
                                    qor_compiler::TensorId input, std::string role);

}  // namespace qor_host_e2e
