// Compresses package blobs into single Zstandard frames at level 3 with no
// dictionary, reusing one compression context and one frame buffer for every
// blob of a write.
#pragma once

#include <qor/package/package_error.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

struct ZSTD_CCtx_s;

namespace qor_package {

class BlobCompressor {
 public:
  BlobCompressor();
  ~BlobCompressor();
  BlobCompressor(const BlobCompressor&) = delete;
  BlobCompressor& operator=(const BlobCompressor&) = delete;

  // The frame for the bytes; valid until the next call. A compressor failure
  // is an Io error carrying the compressor's error code.
  std::expected<std::span<const std::uint8_t>, PackageError> compress(std::span<const std::uint8_t> bytes);

 private:
  ZSTD_CCtx_s* context_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace qor_package
