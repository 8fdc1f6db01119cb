// The run diagnostics. Only the first eight tile images get the slow reads
// (program counter and milestone word, several debug instructions each); the
// state walk reads one register per tile. Memory words are read through idle
// worker context 1 when the supervisor is inactive, so that nothing is
// stopped, and through the supervisor context otherwise.
#include <qor/runtime/diagnostics.hpp>
#include <qor/text.hpp>


#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace qor_runtime {
namespace {

using qor_driver::Device;
using qor_driver::DriverError;
using WordRead = qor_driver::Result<std::uint32_t>;

// Caps both the tile ids listed per supervisor state and how many tile images, taken from the
// front of the package, get program counter and milestone reads.
constexpr std::size_t sample_limit = 8;
constexpr std::uint32_t supervisor = 0;
constexpr std::uint32_t idle_worker = 1;
// States 0 to 3 are counted; a read of 4 or more is counted with the failed reads as an error.
constexpr std::uint32_t state_count = 4;
constexpr const char* completion_binding = "runtime-completion";

// Package records hold 32-bit tile numbers; device operations take 16-bit ids.
qor_driver::Result<std::uint16_t> device_tile(std::uint32_t tile) {
  // 65535 passes and 65536 is refused with an invalid-argument driver error before any device call
  // is made.
  if (tile > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(DriverError::invalid(fmt::format("physical tile {} out of range", tile)));
  }
  return static_cast<std::uint16_t>(tile);
}

WordRead supervisor_state(const Device& device, std::uint32_t tile) {
  auto id = device_tile(tile);
  if (!id) return std::unexpected(id.error());
  return device.tile_context_state(*id, supervisor);
}

WordRead program_counter(const Device& device, std::uint32_t tile) {
  auto id = device_tile(tile);
  if (!id) return std::unexpected(id.error());
  return device.read_tile_program_counter(*id, supervisor);
}

// A word read that stops nothing when the supervisor is inactive.
WordRead word_by_state(const Device& device, std::uint32_t tile, std::uint32_t address) {
  auto id = device_tile(tile);
  if (!id) return std::unexpected(id.error());
  auto state = device.tile_context_state(*id, supervisor);
  if (!state) return state;
  // State 0 is taken as an inactive supervisor, so the word is read through idle worker context 1
  // and nothing is stopped; a failed state read is returned as it is, with no word read.
  if (*state == 0) return device.read_tile_word_from_inactive_context(*id, idle_worker, address);
  return device.read_tile_word(*id, address);
}

// The word after the completion word.
WordRead milestone_word(const Device& device, const qor_package::TileImage& image) {
  // The add of 4 must stay within 32 bits: 0xFFFFFFFB passes and reads at 0xFFFFFFFF, while
  // 0xFFFFFFFC is refused.
  if (image.diagnostic_address > std::numeric_limits<std::uint32_t>::max() - 4) {
    return std::unexpected(DriverError::invalid(
        fmt::format("milestone address past 0x{:x} overflows", image.diagnostic_address)));
  }
  return word_by_state(device, image.physical_tile, image.diagnostic_address + 4);
}

// A failed read becomes the text error(message) rather than an early return, so one bad tile never
// hides the rest of the summary.
std::string value_text(const WordRead& value) {
  return value ? fmt::format("0x{:x}", *value) : fmt::format("error({})", value.error().message());
}

// Same as value_text but zero-padded to eight hex digits, so a word read 0x1F shows as 0x0000001f.
std::string binding_word_text(const WordRead& value) {
  return value ? fmt::format("0x{:08x}", *value) : fmt::format("error({})", value.error().message());
}

// ["tile:value", ...] with every entry quoted.
std::string quoted_list(const std::vector<std::string>& entries) {
  std::vector<std::string> quoted;
  quoted.reserve(entries.size());
  for (const std::string& entry : entries) quoted.push_back(qor_text::quoted(entry));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// Tiles are taken in package order, so each state's sample lists the first eight tiles found in
// it; tiles counted as errors are never sampled.
std::string supervisor_state_summary(const Device& device, const qor_package::Application& package) {
  std::array<std::size_t, state_count> counts{};
  std::array<std::vector<std::uint32_t>, state_count> samples;
  std::size_t errors = 0;
  for (const auto& image : package.tiles) {
    auto state = supervisor_state(device, image.physical_tile);
    if (!state || *state >= state_count) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (samples[*state].size() < sample_limit) samples[*state].push_back(image.physical_tile);
  }

  // With three tile images this is 3, giving three program counter and three milestone entries;
  // with twenty it stays at 8.
  const std::size_t sampled = std::min(package.tiles.size(), sample_limit);
  std::vector<std::string> pcs;
  for (std::size_t i = 0; i < sampled; ++i) {
    const std::uint32_t tile = package.tiles[i].physical_tile;
    pcs.push_back(fmt::format("{}:{}", tile, value_text(program_counter(device, tile))));
  }
  std::vector<std::string> milestones;
  for (std::size_t i = 0; i < sampled; ++i) {
    const auto& image = package.tiles[i];
    milestones.push_back(fmt::format("{}:{}", image.physical_tile, value_text(milestone_word(device, image))));
  }

  // Reads like 0=2 [5, 9], 1=0 [], ..., errors=0, pc=["5:0x4c010", ...], milestones=[...], each
  // list entry being tile:value.
  return fmt::format("0={} [{}], 1={} [{}], 2={} [{}], 3={} [{}], errors={}, pc={}, milestones={}", counts[0],
                     fmt::join(samples[0], ", "), counts[1], fmt::join(samples[1], ", "), counts[2],
                     fmt::join(samples[2], ", "), counts[3], fmt::join(samples[3], ", "), errors, quoted_list(pcs),
                     quoted_list(milestones));
}

// Lists inputs before outputs, one entry per slice in the form name@tile:0xaddress=word, each word
// read through word_by_state.
std::string host_source_summary(const Device& device, const qor_package::Application& package) {
  std::vector<std::string> entries;
  for (const auto* bindings : {&package.inputs, &package.outputs}) {
    for (const auto& binding : *bindings) {
      // Every binding with exactly this name is skipped, not only the first; its word is covered
      // by the completion check.
      if (binding.name == completion_binding) continue;
      for (const auto& slice : binding.slices) {
        entries.push_back(fmt::format("{}@{}:{:#x}={}", binding.name, slice.tile, slice.tile_address,
                                      binding_word_text(word_by_state(device, slice.tile, slice.tile_address))));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace qor_runtime
