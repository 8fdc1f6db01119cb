// Output that is either complete or absent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qor_platform_sdk {

// Writes to a temporary name beside `path` and renames it into place, so a
// failure never leaves a partial file under `path`.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to standard output, retrying partial writes.
std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes);

}  // namespace qor_platform_sdk
