// Where each directory a walk enters stands: the path it goes by, and
// whether a directory others may write stands above it. A directory the walk
// comes down to by name learns that from the directory it came from. One it
// reaches otherwise (through "..", a link in /proc, the current directory)
// learns it by climbing ".." to a directory already judged or to a root,
// however far that is, and every directory on that climb is judged from the
// top down exactly as a walk down by name would judge it: the same directory
// gets the same verdict by every route. Where the climb cannot see the way
// up, the walk fails: what it cannot see may be a directory others may
// write. Each directory is judged once per walk, so a walk costs what its
// path's length does, however deep it goes.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace qor_host_e2e {

// The caller's rule for a directory (see WalkRules::check_directory), given
// its path as walked.
using DirectoryCheck = std::function<Outcome<void>(const std::string& path, const struct stat&, bool below_shared)>;

// The caller's words for a directory above which the climb cannot see (see
// WalkRules::way_up_unseen): its path as walked, and why.
using WayUpUnseen = std::function<std::unexpected<Failure>(const std::string& path, const std::string& why)>;

struct Standing {
  // The path as walked. A string, not a std::filesystem::path, which parses
  // its names whenever it is made: a step must cost the same at any depth.
  std::string path;
  // Whether the path names the directory, so that the path's parent names
  // the directory above; a link in /proc whose text names no path of this
  // process goes by its own path, and what is above it by ".." after it.
  bool exact = true;
  // Whether a directory others may write stands above it.
  bool below_shared = false;
};

// The path of the directory above: the parent path where the path names the
// directory, else the path with ".." after it.
std::string path_above(const Standing& standing);

// The path of the entry `name` in the directory at `path`.
std::string path_below(const std::string& path, const std::string& name);

// The path the link `name` in `directory` (a link in /proc) gives the
// directory it leads to, where that path names that very directory now.
std::optional<std::string> path_named_by_link(int directory, const std::string& name, const struct stat& reached);

class JudgedDirectories {
 public:
  // Where `check` is empty nothing is judged and nothing climbed.
  JudgedDirectories(DirectoryCheck check, WayUpUnseen way_up_unseen)
      : check_(std::move(check)), way_up_unseen_(std::move(way_up_unseen)) {}

  // A directory the walk came down to by name, from the directory that
  // stands as `above` (of status `above_status`).
  Outcome<Standing> by_name(int directory, const struct stat& status, std::string path, const Standing& above,
                            const struct stat& above_status);

  // A directory the walk did not come down to by name; `path` and `exact`
  // name it unless the walk judged it before.
  Outcome<Standing> reached(int directory, const struct stat& status, std::string path, bool exact);

 private:
  // One place in the tree: the same inode through another mount has other
  // directories above it. The mount is unknown where the kernel does not
  // tell it; such a place is never taken for one judged before.
  struct Identity {
    dev_t device;
    ino_t inode;
    std::optional<std::uint64_t> mount;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& identity) const;
  };

  // A directory on a climb, not judged yet.
  struct Climbed {
    struct stat status;
    Identity identity;
    Standing standing;
  };
  // The directories from the one reached up to, not including, a directory
  // judged before; or up to and including a root.
  struct Climb {
    std::vector<Climbed> directories;
    // Whether a directory others may write stands above the topmost.
    bool below_shared = false;
  };

  static Identity identity_of(int directory, const struct stat& status);
  const Standing* judged_before(const Identity& identity) const;
  // Keeps a judged directory's standing for the rest of the walk where its
  // place is known, and gives it back.
  Standing remember(const Identity& identity, Standing standing);
  Outcome<void> judge(const Standing& standing, const struct stat& status) const;
  Outcome<Climb> climb(int directory, Climbed reached) const;

  DirectoryCheck check_;
  WayUpUnseen way_up_unseen_;
  std::unordered_map<Identity, Standing, IdentityHash> known_;
};

}  // namespace qor_host_e2e
