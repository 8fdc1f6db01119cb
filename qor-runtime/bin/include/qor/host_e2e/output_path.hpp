// Where an output path leads, found the way the kernel would follow it for
// the user who named it: descriptor names stand for the program's own
// descriptors, and a chain of symbolic links is followed one link at a time,
// refusing a link that another user planted in a shared sticky directory.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace qor_host_e2e {

// Sticky and writable by everyone (/tmp): anyone may add entries there.
bool shared_directory(const struct stat& directory);

// An entry of a shared directory that belongs to neither the effective user
// nor the directory's owner may have been put there to catch the output: the
// kernel's protected-symlinks and protected-regular rules, applied whether or
// not the machine has them switched on.
bool planted_by_another_user(const struct stat& entry, const struct stat& directory);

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

// Follows at most 40 links. A link planted by another user is refused, naming
// the link, and so is a link in /proc that is not one of the descriptor names
// above. `path` names the output in failures.
Outcome<OutputTarget> resolve_output_path(const std::filesystem::path& path);

}  // namespace qor_host_e2e
