// Where an output path leads, found the way the kernel would follow it for
// the user who named it: descriptor names stand for the program's own
// descriptors, and a chain of symbolic links is followed one link at a time,
// refusing a link that another user planted in a shared sticky directory.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <filesystem>
#include <optional>

namespace qor_host_e2e {

// The descriptor a name stands for: /dev/stdout (1), /dev/stderr (2),
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and /proc/<own pid>/fd/N,
// read from the text alone, so nothing in /dev or /proc is looked at.
std::optional<int> descriptor_named(const std::filesystem::path& path);

// The end of the path's chain of links: a descriptor to write through, or a
// name that is not a link (it may be missing).
struct OutputTarget {
  std::optional<int> descriptor;
  std::filesystem::path file;
};

// Follows at most 40 links. A link whose directory is sticky and writable by
// everyone is followed only when it belongs to the effective user or to the
// directory's owner (the kernel's protected-symlinks rule, applied even where
// the kernel's own guard is off); otherwise the path is refused, naming the
// link. `path` names the output in failures.
Outcome<OutputTarget> resolve_output_path(const std::filesystem::path& path);

}  // namespace qor_host_e2e
