// File systems whose files are the kernel's interfaces rather than storage
// (/proc, /sys and what is mounted below them): writing one is a command to
// the kernel, which may keep part of what was written or act on it, so no
// package goes there.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace qor_host_e2e {

// The name of the kernel's interface file system that the file or directory
// open at `descriptor` lies on ("procfs", "sysfs", ...); none for any other;
// fstatfs's error where it fails, as the file may then lie on either.
std::expected<std::optional<std::string_view>, int> kernel_interface_file_system(int descriptor);

}  // namespace qor_host_e2e
