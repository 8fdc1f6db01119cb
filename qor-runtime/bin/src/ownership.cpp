#include "ownership.hpp"

#include "user_namespace.hpp"

#include <unistd.h>

namespace qor_host_e2e {
namespace {

// Neither the user's nor the directory owner's; an owner the namespace cannot
// tell apart from other users is nobody's in particular.
bool another_users(const struct stat& entry, const struct stat& directory) {
  if (entry.st_uid == ::geteuid()) return false;
  return entry.st_uid != directory.st_uid || owned_by_no_user_here(entry.st_uid);
}

// Sticky and writable by its group or by everyone: others may add entries.
bool others_may_add(const struct stat& directory) { return sticky(directory) && writable_by_others(directory); }

}  // namespace

bool writable_by_others(const struct stat& directory) { return (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool sticky(const struct stat& directory) { return (directory.st_mode & S_ISVTX) != 0; }

bool shared_directory(const struct stat& directory) {
  return sticky(directory) && (directory.st_mode & S_IWOTH) != 0;
}

bool planted_link(const struct stat& link, const struct stat& directory) {
  return others_may_add(directory) && another_users(link, directory);
}

bool planted_file(const struct stat& entry, const struct stat& directory) {
  return shared_directory(directory) && another_users(entry, directory);
}

bool trusted_directory_owner(uid_t owner, bool below_shared) {
  return owner == ::geteuid() || owner == 0 || (owned_by_no_user_here(owner) && !below_shared);
}

}  // namespace qor_host_e2e
