#include "judged_directories.hpp"

#include <qor/host_e2e/file_descriptor.hpp>

#include "file_support.hpp"
#include "ownership.hpp"

#include <climits>
#include <fcntl.h>
#include <vector>

namespace qor_host_e2e {
namespace {

// No path the kernel takes holds more directories than this; a climb that
// goes on past it has lost the way up.
constexpr std::size_t max_climb = PATH_MAX / 2;

}  // namespace

std::string path_above(const Standing& standing) {
  const std::string& path = standing.path;
  if (!standing.exact || path.empty() || path == ".." || path.ends_with("/..")) return path_below(path, "..");
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string path_below(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  return path.ends_with('/') ? path + name : path + '/' + name;
}

std::size_t JudgedDirectories::IdentityHash::operator()(const Identity& identity) const {
  const std::hash<std::uint64_t> hash;
  return hash(identity.inode) ^ (hash(identity.device) << 1) ^ (hash(identity.mount) << 2);
}

JudgedDirectories::Identity JudgedDirectories::identity_of(int directory, const struct stat& status) {
  struct statx extended {};
  std::uint64_t mount = 0;
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 && (extended.stx_mask & STATX_MNT_ID) != 0) {
    mount = extended.stx_mnt_id;
  }
  return Identity{status.st_dev, status.st_ino, mount};
}

Outcome<void> JudgedDirectories::judge(const Standing& standing, const struct stat& status) const {
  if (!check_) return {};
  return check_(standing.path, status, standing.below_shared);
}

Outcome<Standing> JudgedDirectories::by_name(int directory, const struct stat& status, std::string path,
                                             const Standing& above, const struct stat& above_status) {
  Standing standing{std::move(path), above.exact, above.below_shared || writable_by_others(above_status)};
  if (!check_) return standing;
  if (auto passed = judge(standing, status); !passed) return std::unexpected(passed.error());
  return known_.insert_or_assign(identity_of(directory, status), std::move(standing)).first->second;
}

Outcome<Standing> JudgedDirectories::reached(int directory, const struct stat& status, std::string path, bool exact) {
  if (!check_) return Standing{std::move(path), exact, false};
  const Identity identity = identity_of(directory, status);
  if (const auto known = known_.find(identity); known != known_.end()) {
    if (auto passed = judge(known->second, status); !passed) return std::unexpected(passed.error());
    return known->second;
  }

  // Up to a directory judged before, or to a root (its own parent). Where
  // the way up cannot be seen, a directory others may write may stand there.
  struct Unjudged {
    struct stat status;
    Identity identity;
  };
  std::vector<Unjudged> climbed{{status, identity}};
  bool below_shared = true;
  FileDescriptor held;
  for (int at = directory; climbed.size() <= max_climb; at = held.get()) {
    FileDescriptor parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_status {};
    if (!parent.is_open() || ::fstat(parent.get(), &parent_status) != 0) break;
    if (same_file(parent_status, climbed.back().status)) {
      below_shared = false;
      break;
    }
    const Identity parent_identity = identity_of(parent.get(), parent_status);
    if (const auto known = known_.find(parent_identity); known != known_.end()) {
      below_shared = known->second.below_shared || writable_by_others(parent_status);
      break;
    }
    climbed.push_back({parent_status, parent_identity});
    held = std::move(parent);
  }

  std::vector<std::string> paths{std::move(path)};
  while (paths.size() < climbed.size()) paths.push_back(path_above(Standing{paths.back(), exact}));
  // From the top down, as a walk coming down by name meets them.
  for (std::size_t level = climbed.size() - 1;; --level) {
    Standing standing{std::move(paths[level]), exact, below_shared};
    if (auto passed = judge(standing, climbed[level].status); !passed) return std::unexpected(passed.error());
    below_shared = below_shared || writable_by_others(climbed[level].status);
    const Standing& kept = known_.insert_or_assign(climbed[level].identity, std::move(standing)).first->second;
    if (level == 0) return kept;
  }
}

}  // namespace qor_host_e2e
