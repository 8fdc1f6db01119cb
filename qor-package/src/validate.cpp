// Structural checks of a package before anything relies on it. The checks run
// in a fixed order and the first failure is returned as PackageError::Invalid.
#include <qor/package/application.hpp>

#include "segment_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qor_package {
namespace {

using detail::draws_from_blob;
using detail::end_fits_u32;
using detail::fits;

// Kept as a 64-bit value, so slice sizes and 64-bit sums are compared against it without
// narrowing.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

using Check = std::expected<void, PackageError>;

std::unexpected<PackageError> fail(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

// Both bounds are compared as 64-bit values, so an end computed past 32 bits still fails rather
// than wrapping into the window.
bool in_window(std::uint64_t address, std::uint64_t end) {
  return address >= package_window_base && end <= package_window_end;
}

Check check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const DeviceConfigWrite& write : writes) {
    // insert reports false when the offset was already seen, so a second write to the same offset
    // fails just like an offset that is not a multiple of 4.
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second) {
      return fail("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Ranges are half-open, from address up to but not including address + memory_size. Zero-size
// segments still pass the window and blob checks but are left out of overlap detection, because
// one lying inside another segment's range would otherwise be reported as overlapping.
Check check_segments(const Application& app, const TileImage& tile) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Segment& segment : tile.segments) {
    if (!end_fits_u32(segment)) return fail("segment address overflow");
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (!in_window(segment.address, end) || !draws_from_blob(segment, app.blobs)) {
      return fail(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, end);
  }
  // Once the ranges are sorted by start, each needs comparing only with its predecessor:
  // [0x100,0x200) followed by [0x1f0,0x300) fails since 0x1f0 < 0x200, while [0x200,0x300) only
  // touches the end and passes.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return fail(fmt::format("overlapping segments on tile {}", tile.physical_tile));
    }
  }
  return {};
}

Check check_tiles(const Application& app) {
  std::unordered_set<std::uint32_t> seen;
  for (const TileImage& tile : app.tiles) {
    // Duplicate tiles are caught before their segments are checked, so the error names the
    // duplicate rather than a segment fault on it.
    if (!seen.insert(tile.physical_tile).second) {
      return fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto checked = check_segments(app, tile); !checked) return checked;
  }
  return {};
}

Check check_bindings(const Application& app) {
  // The tile set and the name set span all three lists, so a binding name must be unique across
  // inputs, outputs and weights together.
  std::unordered_set<std::uint32_t> tiles;
  for (const TileImage& tile : app.tiles) tiles.insert(tile.physical_tile);
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return fail(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        // Bounding the size by 32 bits first keeps tile_address + size within 64 bits, so the
        // overflow check on the next lines cannot itself wrap.
        if (slice.size > u32_max) return fail(fmt::format("binding {} slice is too large", binding.name));
        const std::uint64_t end = slice.tile_address + slice.size;
        if (end > u32_max) return fail("binding address overflow");
        if (!tiles.contains(slice.tile) || !in_window(slice.tile_address, end)) {
          return fail(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

Check check_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  // emplace keeps the first entry for a repeated index, so a map smaller than the page list means
  // some index appeared twice.
  for (const HostPage& page : exchange.pages) page_sizes.emplace(page.index, page.size);
  const bool attach_order_known = std::ranges::all_of(
      exchange.attach_order, [&](std::uint32_t index) { return page_sizes.contains(index); });
  if (page_sizes.size() < exchange.pages.size() || !attach_order_known) return fail("invalid host page table");

  // The command word is required only when there are calls: it is 4 bytes at command_offset, so a
  // 64-byte page accepts offsets 0 through 60.
  if (!exchange.calls.empty()) {
    const auto command_page = page_sizes.find(exchange.command_page);
    if (command_page == page_sizes.end() || !fits(exchange.command_offset, 4, command_page->second)) {
      return fail("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return fail(fmt::format("host call {} references missing page", call.name));
        if (!fits(slice.page_offset, slice.size, page->second)) {
          return fail(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Tiles must exist before anything else is checked, and the binding check relies on the tile set,
// so its slices are only tested against tiles that already passed their own checks.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return fail("application has no tiles");
  if (auto checked = check_config_writes(device_config_writes); !checked) return checked;
  if (auto checked = check_tiles(*this); !checked) return checked;
  if (auto checked = check_bindings(*this); !checked) return checked;
  return check_host_exchange(host_exchange);
}

}  // namespace qor_package
