// The checks of a single segment that validation makes and tile image
// reconstruction makes again, so that a package that skipped validation can
// never make reconstruction read outside a blob or write outside the image.
#pragma once

#include <qor/package/application.hpp>

#include <cstdint>
#include <limits>
#include <vector>

namespace qor_package::detail {

// Whether [offset, offset + size) lies inside `limit` bytes; an offset and
// size whose sum does not fit in 64 bits count as too large.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// Whether the end, address + memory_size, fits in 32 bits.
inline bool end_fits_u32(const Segment& segment) {
  return std::uint64_t{segment.address} + segment.memory_size <= std::numeric_limits<std::uint32_t>::max();
}

// The file bytes fit the piece and come from an existing range of its blob.
inline bool draws_from_blob(const Segment& segment, const std::vector<Blob>& blobs) {
  return segment.file_size <= segment.memory_size && segment.blob < blobs.size() &&
         fits(segment.blob_offset, segment.file_size, blobs[segment.blob].bytes.size());
}

}  // namespace qor_package::detail
