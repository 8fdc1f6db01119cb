// Where an output path leads, found the way the kernel would follow it for
// the user who named it: descriptor names stand for the descriptors the
// program was started with, and the path is walked one name at a time from a directory
// held open, refusing a link that another user planted in a shared sticky
// directory wherever it stands.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qor_host_e2e {

// Where the path leads: a descriptor to write through, or the directory the
// file stands in, held open (O_PATH), and the file's name there. The name is
// not a link; it may be missing, and it is "." or ".." when the path names a
// directory.
struct OutputTarget {
  std::optional<int> descriptor;
  FileDescriptor directory;
  std::string name;
};

// Walks the path from the root, or from the current directory for a relative
// one, following at most 40 links. A link planted by another user, anywhere
// in the path, is refused naming the link, and so is a link in /proc at the
// path's end that is not one of this process's descriptor names (one on the
// way is followed by the kernel); a missing directory is ENOENT.
// `path` names the output in failures.
Outcome<OutputTarget> resolve_output_path(const std::filesystem::path& path);

}  // namespace qor_host_e2e
