// Whole input files, refused past a limit. At most one byte more than the
// limit is read, so a device or pipe that never ends costs no more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor_platform_sdk {

// Errors: the system's reason, "larger than 0x400000 bytes, the limit for
// `what`", or "out of memory".
std::expected<std::vector<std::uint8_t>, std::string> read_bounded_file(const std::filesystem::path& path,
                                                                        std::size_t limit, std::string_view what);

}  // namespace qor_platform_sdk
