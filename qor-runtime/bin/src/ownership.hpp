// Whose an entry of a directory may be, and so whether the program may trust
// it. Anyone may add entries to a sticky directory others may write (/tmp),
// so an entry there that is neither the user's nor the directory owner's may
// have been put there to lead the user's files elsewhere. Inside a user
// namespace that leaves host users unmapped, host root and every other host
// user the namespace does not map show one uid, the overflow uid, attackers
// included (whether or not the namespace also maps a user to it): there it is
// never "the directory's owner", and it counts as root only where no other
// user can have made the entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace qor_host_e2e {

// Writable by its group or by everyone.
bool writable_by_others(const struct stat& directory);

// Sticky: only an entry's owner (or the directory's) may remove or rename it.
bool sticky(const struct stat& directory);

// Sticky and writable by everyone: anyone may add entries there.
bool shared_directory(const struct stat& directory);

// A link that another user left in a sticky directory others may write: the
// kernel's protected-symlinks rule, applied whether or not the machine has it
// switched on, and to group-writable directories too.
bool planted_link(const struct stat& link, const struct stat& directory);

// A file, device or FIFO of another user in a sticky directory everyone may
// write: the kernel's protected-regular rule, applied whether or not the
// machine has it switched on.
bool planted_file(const struct stat& entry, const struct stat& directory);

// Whether a directory's owner is one only the user or root can be: the user,
// root, or no user of the namespace while `below_shared` is false, that is
// while no directory others may write leads to it.
bool trusted_directory_owner(uid_t owner, bool below_shared);

}  // namespace qor_host_e2e
