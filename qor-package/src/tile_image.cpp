// Rebuilds one tile's flat memory image from its segments: a zero-filled
// buffer from the lowest segment address with every segment's file bytes
// copied to its place, later segments winning where they overlap.
#include <qor/package/application.hpp>

#include "segment_checks.hpp"

#include <qor/log.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace qor_package {
namespace {

// Validation guarantees what is checked here; the checks keep a package that
// skipped it from reading outside a blob or writing outside the image.
std::expected<void, PackageError> check_segment(const Application& app, const TileImage& tile,
                                                const Segment& segment) {
  if (!detail::end_fits_u32(segment)) return std::unexpected(PackageError::invalid("segment address overflow"));
  if (!detail::draws_from_blob(segment, app.blobs)) {
    return std::unexpected(PackageError::invalid(fmt::format("invalid segment on tile {}", tile.physical_tile)));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  return tile_image(*tile);
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(const TileImage& tile) const {
  if (tile.segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  for (const Segment& segment : tile.segments) {
    if (auto checked = check_segment(*this, tile, segment); !checked) return std::unexpected(checked.error());
  }

  const std::uint32_t load_base = std::ranges::min(tile.segments, {}, &Segment::address).address;
  std::uint32_t image_size = 0;
  for (const Segment& segment : tile.segments) {
    image_size = std::max(image_size, segment.address - load_base + segment.memory_size);
  }
  std::vector<std::uint8_t> image(image_size, 0);
  QOR_LOG_TRACE("qor_package", "reconstructing tile image", {"physical_tile", tile.physical_tile},
                {"load_base", fmt::format("0x{:x}", load_base)}, {"image_bytes", image_size});

  for (const Segment& segment : tile.segments) {
    const auto& bytes = blobs[segment.blob].bytes;
    const auto source = bytes.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
    std::copy(source, source + segment.file_size, image.begin() + (segment.address - load_base));
  }
  return image;
}

}  // namespace qor_package
