/*
 * Wraps one zstd compression context per compressor and reports its failures as Io errors under a
 * "zstd" error category. compress grows a single owned frame buffer to the library's worst-case
 * bound, so a frame never fails for lack of output room.
 */
#include "blob_compressor.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

namespace qor_package {
namespace {

constexpr int compression_level = 3;

// Compressor failures travel as I/O errors whose code is the compressor's own.
class ZstdCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zstd"; }
  std::string message(int code) const override {
    return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
  }
};

std::error_code zstd_error(std::size_t result) {
  static const ZstdCategory category;
  // A zstd result is a size_t that encodes its error; ZSTD_getErrorCode extracts the enum value,
  // which message later maps back to text.
  return {static_cast<int>(ZSTD_getErrorCode(result)), category};
}

}  // namespace

BlobCompressor::BlobCompressor() : context_(ZSTD_createCCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

BlobCompressor::~BlobCompressor() { ZSTD_freeCCtx(context_); }

std::expected<std::span<const std::uint8_t>, PackageError> BlobCompressor::compress(
    std::span<const std::uint8_t> bytes) {
  // Sizing to ZSTD_compressBound guarantees room for any input, and the returned span points into
  // frame_, so the next call's resize invalidates it.
  frame_.resize(ZSTD_compressBound(bytes.size()));
  const std::size_t result =
      ZSTD_compressCCtx(context_, frame_.data(), frame_.size(), bytes.data(), bytes.size(), compression_level);
  if (ZSTD_isError(result)) return std::unexpected(PackageError::io(zstd_error(result)));
  return std::span<const std::uint8_t>(frame_.data(), result);
}

}  // namespace qor_package
