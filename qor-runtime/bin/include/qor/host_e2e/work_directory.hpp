// The run's work directory, where the device sources are compiled. The
// system temporary directory is shared with other users, so the run makes
// its directory itself and uses one that already stands there only when
// nobody else can have put it there or can write into it.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <filesystem>
#include <sys/types.h>

namespace qor_host_e2e {

// TMPDIR, or "/tmp" when it is unset or empty.
std::filesystem::path system_temporary_directory();

// <temporary>/qor-stack-host-e2e-<pid>, created with mode 0700 after the
// temporary directory and any missing parents. A path of that name that
// already exists is used only when it is a directory (not a symlink to one)
// owned by this user and writable by nobody else; otherwise the run stops
// with a message naming it.
Outcome<std::filesystem::path> create_work_directory(const std::filesystem::path& temporary, pid_t pid);

}  // namespace qor_host_e2e
