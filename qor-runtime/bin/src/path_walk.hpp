// A path followed the way the kernel follows it for the user, but one name at
// a time from a directory held open (O_PATH, never through a link): each step
// looks up one name in a directory already opened and checked, so what was
// checked is what is used. Every symbolic link on the way, wherever it
// stands, is judged by the same rule; the temporary directory and the package
// file both walk their paths here.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include "judged_directories.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace qor_host_e2e {

// A directory the walk stands in: its path as walked (links resolved, no "."
// or ".."; relative for a relative path until a link leads elsewhere; after a
// link in /proc, the path of the directory the link leads to where the link's
// text names it, else the link's own path), its descriptor, and what fstat
// said of that descriptor.
struct WalkedDirectory {
  std::filesystem::path path;
  FileDescriptor descriptor;
  struct stat status {};
};

// A link the walk does not follow: a planted one (planted_link: another
// user's in a sticky directory others may write, where it may have been put
// to lead the user's files elsewhere); or, as a file path's last name, a link
// in /proc other than this process's descriptor names, whose text only
// describes an open file ("pipe:[1234]", a path in another mount namespace).
struct RefusedLink {
  enum class Kind { planted, process_file };
  Kind kind;
  // The link as walked.
  std::filesystem::path link;
  uid_t owner;
  mode_t directory_mode;
};

// What a caller adds to the walk, and its own words for the walk's failures.
struct WalkRules {
  // Judges every directory the walk enters, the first one included, and
  // every directory above one it reaches other than by name (through "..",
  // a link in /proc), from the top down, each once; when empty, every
  // directory passes. `below_shared` tells whether a directory that others
  // may write leads to it (see trusted_directory_owner).
  DirectoryCheck check_directory;
  // The failure for a directory above which such a climb cannot see: ".."
  // cannot be opened there (a directory the user may not search, a limit on
  // descriptors), or it may be the same directory mounted again.
  WayUpUnseen way_up_unseen;
  // Makes a missing directory (mode 0700, whatever the umask) where the walk
  // would otherwise stop with ENOENT.
  bool create_missing = false;
  std::function<std::unexpected<Failure>(int code)> system_failure;
  std::function<std::unexpected<Failure>(const RefusedLink&)> refused_link;
};

// The directory `path` leads to. The walk starts at the root for an absolute
// path and at the current directory for a relative one. At most 40 links are
// followed, then ELOOP.
Outcome<WalkedDirectory> walk_to_directory(const std::filesystem::path& path, const WalkRules& rules);

// Where a file's path leads: the descriptor a descriptor name stands for
// (descriptor_named, on the path or on a link's target with the names after
// it), or the directory its last name stands in and that name. The name is
// no link; it may be missing, and it is "." or ".." when the path names a
// directory ("dir/", "/").
struct WalkedFile {
  std::optional<int> descriptor;
  WalkedDirectory directory;
  std::string name;
};

Outcome<WalkedFile> walk_to_file(const std::filesystem::path& path, const WalkRules& rules);

}  // namespace qor_host_e2e
