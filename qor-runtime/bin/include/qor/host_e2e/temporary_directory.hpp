// The system temporary directory, reached safely. Whoever may write a
// directory on the way to it can move the run's work directory away and put
// a link to a place of their choosing in its stead, so every directory from
// the root down must be one that only this user or root can change.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include <filesystem>

namespace qor_host_e2e {

// TMPDIR, or "/tmp" when it is unset or empty.
std::filesystem::path system_temporary_directory();

// The temporary directory as walked: its path with every symbolic link
// resolved and no "." or ".." left, and a descriptor (O_PATH) of it.
struct TemporaryDirectory {
  std::filesystem::path path;
  FileDescriptor descriptor;
};

// Walks `setting` from the root (a relative one from the current directory)
// one component at a time, creating a missing directory with mode 0700
// whatever the umask. Every directory on the way, and every directory above
// one that ".." or a link in /proc leads to, must belong to this user or to
// root and be writable by nobody else unless it has the sticky bit; a
// directory of no user of the user namespace (the overflow uid, where the
// namespace leaves host users unmapped or its map cannot be read) counts as
// root's until a directory others may write leads to it, and as another
// user's below one. Links are followed by the path walk's one rule:
// not one that another user left in a sticky directory others may write; one
// in /proc the kernel follows. A directory or link that breaks these rules
// stops the run:
// "temporary directory {setting} is not safe: {path} {reason}; set TMPDIR
// elsewhere".
Outcome<TemporaryDirectory> open_temporary_directory(const std::filesystem::path& setting);

}  // namespace qor_host_e2e
