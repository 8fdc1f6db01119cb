// File systems whose files are the kernel's interfaces rather than storage
// (/proc, /sys and what is mounted in them): writing one is a command to the
// kernel, which may act on part of what was written, so no output goes there.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace qor_platform_sdk {

// The name of the kernel interface file system that the file or directory
// open at `descriptor` (O_PATH will do) lies on ("procfs", "sysfs", ...);
// none for any other; fstatfs's errno where it fails, as the file may then
// lie on either.
std::expected<std::optional<std::string_view>, int> kernel_interface_file_system(int descriptor);

}  // namespace qor_platform_sdk
