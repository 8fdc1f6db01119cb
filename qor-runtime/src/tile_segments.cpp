// Segment contents of a tile image. Every blob goes through
// Application::add_blob, so equal contents across tiles are stored once.
#include <qor/runtime/tile_segments.hpp>

#include <qor/runtime/tile_memory_map.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qor_runtime {
namespace {

// The setzi immediate is the low 20 bits of the word; the patch keeps the upper 12 bits as they
// are.
constexpr std::uint32_t setzi_immediate_mask = 0xFFFFF;

}  // namespace

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    // Each word goes out low byte first, so 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

InitialDataMap build_initial_data_map(std::span<const InitialBuffer> buffers) {
  InitialDataMap map;
  // A later buffer with the same tile and address replaces the earlier one's bytes.
  for (const auto& buffer : buffers) map[{buffer.tile, buffer.address}] = words_to_bytes(buffer.words);
  return map;
}

Result<void> write_plan_bytes(std::span<std::uint8_t> plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  // Addresses are made relative to plan_region_base: base plus 8 writes from byte 8 of the region,
  // and the end may equal the region size but not exceed it.
  if (address < plan_region_base) return runtime_error("static plan address precedes plan region");
  const std::size_t start = address - plan_region_base;
  if (bytes.size() > SIZE_MAX - start) return runtime_error("static plan range overflow");
  const std::size_t end = start + bytes.size();
  if (end > plan_region.size()) return runtime_error("static plan exceeds reserved plan region");
  std::copy(bytes.begin(), bytes.end(), plan_region.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value) {
  // code.size() < 4 is tested before offset > code.size() - 4, so that subtraction cannot wrap on
  // short code.
  if (value > setzi_immediate_mask || code.size() < 4 || offset > code.size() - 4) {
    return runtime_error("setzi patch is outside its encoding range");
  }
  std::uint32_t word = 0;
  // Reads the word little-endian, swaps in the new immediate and writes it back in the same byte
  // order.
  for (int i = 0; i < 4; ++i) word |= std::uint32_t{code[offset + i]} << (8 * i);
  word = (word & ~setzi_immediate_mask) | value;
  for (int i = 0; i < 4; ++i) code[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
  return {};
}

Result<void> append_initial_segments(qor_package::Application& app, std::vector<qor_package::Segment>& segments,
                                     const ExecutableGraph& graph, const InitialDataMap& initial_data,
                                     std::uint16_t logical) {
  // Allocations sharing address and size share one segment.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> contents;
  // Allocations of other tiles are skipped; without an initializer an allocation starts as zeros,
  // and a shorter initializer is zero-padded to the allocation size.
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile != logical) continue;
    const auto initial = initial_data.find({logical, allocation.address});
    std::vector<std::uint8_t> bytes =
        initial != initial_data.end() ? initial->second : std::vector<std::uint8_t>(allocation.size, 0);
    if (bytes.size() > allocation.size) {
      return runtime_error(fmt::format("initializer exceeds allocation on tile {}", logical));
    }
    bytes.resize(allocation.size, 0);
    // emplace keeps the first allocation seen for a given address and size; later ones with the
    // same pair are dropped.
    contents.emplace(std::pair{allocation.address, allocation.size}, std::move(bytes));
  }
  // The map yields segments in ascending address, then size, order.
  for (auto& [key, bytes] : contents) {
    const auto [address, size] = key;
    const std::uint64_t blob = app.add_blob(std::move(bytes));
    segments.push_back({address, size, blob, 0, size, data_segment_flags});
  }
  return {};
}

}  // namespace qor_runtime
