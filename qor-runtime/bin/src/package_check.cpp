/*
 * Checks that a package already holds the bytes expected for a region of a tile. It finds the tile
 * image by physical tile and the segment by exact address, then compares the segment's bytes in
 * its blob with the expected ones. A mismatch fails with both byte lists in hex.
 */
#include <qor/host_e2e/package_check.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qor_host_e2e {

Outcome<void> check_preloaded_output(const qor_package::Application& package, const qor_package::RegionSlice& slice,
                                     std::span<const std::uint8_t> expected) {
  const auto tile = std::ranges::find(package.tiles, slice.tile, &qor_package::TileImage::physical_tile);
  if (tile == package.tiles.end()) {
    return fail(fmt::format("package check: the package has no image of tile {}", slice.tile));
  }
  const auto segment = std::ranges::find(tile->segments, slice.tile_address, &qor_package::Segment::address);
  if (segment == tile->segments.end()) {
    return fail(fmt::format("package check: tile {} has no segment at 0x{:x}", slice.tile, slice.tile_address));
  }
  // Only the segment's file bytes come from the blob; the rest of it is zero.
  const auto& blob = package.blobs.at(segment->blob).bytes;
  const std::size_t start = std::min<std::size_t>(segment->blob_offset, blob.size());
  // Offset and length are clamped to the blob, so an offset past its end compares an empty span.
  // With a 10-byte blob, offset 8, file_size 6 and 4 expected bytes, the length is 2, and the
  // shorter stored span fails the comparison.
  const std::size_t length = std::min<std::size_t>({expected.size(), segment->file_size, blob.size() - start});
  const std::span<const std::uint8_t> stored(blob.data() + start, length);
  if (!std::ranges::equal(stored, expected)) {
    return fail(fmt::format("package check: tile {} segment at 0x{:x} holds {:#04x}, expected {:#04x}", slice.tile,
                            slice.tile_address, fmt::join(stored, ", "), fmt::join(expected, ", ")));
  }
  return {};
}

}  // namespace qor_host_e2e
