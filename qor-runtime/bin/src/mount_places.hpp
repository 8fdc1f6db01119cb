// Which mount a directory was reached through. One directory can be mounted
// in several places (a bind mount, even onto a directory below itself), each
// with other directories above it, and only the mount tells those places
// apart: device and inode are the same in all of them.
#pragma once

#include <cstdint>
#include <optional>

namespace qor_host_e2e {

// The id of the mount the descriptor was opened through: what statx says,
// else (kernels before 5.8, statx refused) what /proc/self/fdinfo says;
// nothing where neither tells.
std::optional<std::uint64_t> mount_id(int descriptor);

// Whether the directory open at `directory` is this process's root
// directory, by the kernel's own measure, which needs no mount id.
bool is_process_root(int directory);

}  // namespace qor_host_e2e
