// Section compression for the test option --qor-compress.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qor_platform_sdk {

enum class Compression { none, zlib, zstd };

inline constexpr std::uint32_t elfcompress_zlib = 1;
inline constexpr std::uint32_t elfcompress_zstd = 2;

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> zlib_stored_stream(std::span<const std::uint8_t> data);

// One Zstandard frame at level 3.
std::expected<std::vector<std::uint8_t>, std::string> zstd_frame(std::span<const std::uint8_t> data);

}  // namespace qor_platform_sdk
