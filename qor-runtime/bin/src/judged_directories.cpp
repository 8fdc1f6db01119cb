/*
 * Judges the directories met on a path walk, remembering each verdict by device, inode and mount
 * id so that a directory is judged only once. A directory reached by name takes its standing from
 * the one above it. A directory reached any other way is climbed through ".." up to a root or to a
 * directory judged before, and then every directory on the way is judged from the top down. The
 * judging carries down whether any directory above is writable by others. Paths serve only for
 * messages, and they are exact unless they merely describe the way up.
 */
#include "judged_directories.hpp"

#include <qor/host_e2e/file_descriptor.hpp>

#include "file_support.hpp"
#include "mount_places.hpp"
#include "ownership.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace qor_host_e2e {

std::string path_above(const Standing& standing) {
  const std::string& path = standing.path;
  // An inexact path, or one that already climbs, just gets another ".." added: inexact
  // "/proc/1234/cwd" gives "/proc/1234/cwd/..". An exact "/a/b" gives "/a", and "/a" gives "/".
  if (!standing.exact || path.empty() || path == ".." || path.ends_with("/..")) return path_below(path, "..");
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string path_below(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  return path.ends_with('/') ? path + name : path + '/' + name;
}

std::optional<std::string> path_named_by_link(int directory, const std::string& name, const struct stat& reached) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  // A target that fills the whole buffer may have been cut off, so it is refused.
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  struct stat named {};
  // A target is used as the directory's name only when it is absolute and still reaches the same
  // file.
  if (!target.starts_with('/') || ::stat(target.c_str(), &named) != 0 || !same_file(named, reached)) {
    return std::nullopt;
  }
  return std::filesystem::path(target).lexically_normal().string();
}

std::size_t JudgedDirectories::IdentityHash::operator()(const Identity& identity) const {
  const std::hash<std::uint64_t> hash;
  return hash(identity.inode) ^ (hash(identity.device) << 1) ^ (hash(identity.mount.value_or(0)) << 2);
}

JudgedDirectories::Identity JudgedDirectories::identity_of(int directory, const struct stat& status) {
  return Identity{status.st_dev, status.st_ino, mount_id(directory)};
}

const Standing* JudgedDirectories::judged_before(const Identity& identity) const {
  // Without a mount id, device and inode cannot tell a directory apart from the same directory
  // mounted elsewhere, so such a directory is neither looked up nor remembered.
  if (!identity.mount) return nullptr;
  const auto known = known_.find(identity);
  return known != known_.end() ? &known->second : nullptr;
}

Standing JudgedDirectories::remember(const Identity& identity, Standing standing) {
  if (!identity.mount) return standing;
  return known_.insert_or_assign(identity, std::move(standing)).first->second;
}

Outcome<void> JudgedDirectories::judge(const Standing& standing, const struct stat& status) const {
  if (!check_) return {};
  return check_(standing.path, status, standing.below_shared);
}

Outcome<Standing> JudgedDirectories::by_name(int directory, const struct stat& status, std::string path,
                                             const Standing& above, const struct stat& above_status) {
  // The directory counts as below a shared one when the directory above it does, or when others
  // may write the directory above.
  Standing standing{std::move(path), above.exact, above.below_shared || writable_by_others(above_status)};
  if (!check_) return standing;
  if (auto passed = judge(standing, status); !passed) return std::unexpected(passed.error());
  return remember(identity_of(directory, status), std::move(standing));
}

// Up to a directory judged before, or to a root: a directory that is its own
// parent by device, inode and mount. The same directory mounted onto a
// directory below itself has its own device and inode as its parent's, so
// where the kernel tells no mount, only the process's root counts as a root.
Outcome<JudgedDirectories::Climb> JudgedDirectories::climb(int directory, Climbed reached) const {
  Climb climb{{std::move(reached)}, false};
  FileDescriptor held;
  for (int at = directory;; at = held.get()) {
    const Climbed& top = climb.directories.back();
    FileDescriptor parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_status {};
    if (!parent.is_open() || ::fstat(parent.get(), &parent_status) != 0) {
      return way_up_unseen_(top.standing.path, os_error_debug(errno));
    }
    const Identity parent_identity = identity_of(parent.get(), parent_status);
    if (same_file(parent_status, top.status)) {
      const bool mounts_known = parent_identity.mount && top.identity.mount;
      // When both mount ids are known, a parent identical to the child is a root. Without them,
      // only the process root is accepted, and any other directory that is its own parent stops
      // the climb.
      if (mounts_known ? parent_identity == top.identity : is_process_root(at)) return climb;
      if (!mounts_known) {
        return way_up_unseen_(top.standing.path,
                              "it has the same device and inode as the directory above it, and no mount id tells "
                              "them apart");
      }
    }
    if (const Standing* known = judged_before(parent_identity)) {
      // The climb stops under a known directory, passing on whether that directory, or anything
      // above it, leaves the way shared.
      climb.below_shared = known->below_shared || writable_by_others(parent_status);
      return climb;
    }
    // Where the path so far only describes the way ("/proc/1234/cwd/.."),
    // the kernel may name the directory above by a path of this process.
    std::optional<std::string> named;
    if (!top.standing.exact) {
      // The kernel's /proc link for the held descriptor can supply a path for the directory above;
      // that path is used only if it still leads to the same directory.
      named = path_named_by_link(AT_FDCWD, "/proc/self/fd/" + std::to_string(parent.get()), parent_status);
    }
    const bool exact = named.has_value() || top.standing.exact;
    Standing standing{named ? std::move(*named) : path_above(top.standing), exact, false};
    climb.directories.push_back({parent_status, parent_identity, std::move(standing)});
    held = std::move(parent);
  }
}

Outcome<Standing> JudgedDirectories::reached(int directory, const struct stat& status, std::string path, bool exact) {
  if (!check_) return Standing{std::move(path), exact, false};
  const Identity identity = identity_of(directory, status);
  if (const Standing* known = judged_before(identity)) {
    if (auto passed = judge(*known, status); !passed) return std::unexpected(passed.error());
    return *known;
  }
  auto climbed = climb(directory, Climbed{status, identity, Standing{std::move(path), exact, false}});
  if (!climbed) return std::unexpected(climbed.error());
  auto& directories = climbed->directories;
  bool below_shared = climbed->below_shared;
  // From the top down, as a walk coming down by name meets them.
  for (std::size_t level = directories.size() - 1;; --level) {
    Climbed& on_the_way = directories[level];
    on_the_way.standing.below_shared = below_shared;
    if (auto passed = judge(on_the_way.standing, on_the_way.status); !passed) return std::unexpected(passed.error());
    // A directory's own writability matters only for the directories below it, so it is added
    // after that directory is judged.
    below_shared = below_shared || writable_by_others(on_the_way.status);
    Standing kept = remember(on_the_way.identity, std::move(on_the_way.standing));
    if (level == 0) return kept;
  }
}

}  // namespace qor_host_e2e
