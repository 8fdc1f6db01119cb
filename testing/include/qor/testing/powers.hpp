// What a test needs beyond an ordinary user's rights, tried once the way the
// test would use it: in a scratch directory of its own or in a child process.
// The suite runs as root, as a user who is not root, and as root of a user
// namespace that maps only that user or a range of subordinate ids too, and
// each of them has other powers. A check returns nothing where the test's
// process has the power, and otherwise which power is missing with the
// kernel's reason, ready to be the test's skip message.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qor_testing {

// Users that tests give files to and run as. Never 65534: in a user namespace
// that id stands for every host user the namespace leaves unmapped.
inline constexpr uid_t some_user = 4242;
inline constexpr uid_t another_user = 4343;

using MissingPower = std::optional<std::string>;

// chown of a file, a directory and a symbolic link to the user and its group
// of the same number.
MissingPower missing_power_to_give_files_to(uid_t user);

// What setpriv --reuid USER --regid USER --clear-groups does.
MissingPower missing_power_to_become(uid_t user);

// A character device node like /dev/null.
MissingPower missing_power_to_make_device_nodes();

// unshare(2) with these CLONE_NEW* flags; with CLONE_NEWPID the child also
// starts the namespace's first process.
MissingPower missing_power_to_make_namespaces(int clone_flags);

// The kinds of namespace these CLONE_NEW* flags make, as "mount and UTS".
std::string namespace_names(int clone_flags);

// Writing these uid_map and gid_map lines into a user namespace another
// process of the test's own user made, as root writes a rootless
// container's maps.
MissingPower missing_power_to_map_ids(const std::string& map);

// The user searching (directories) or running (files) each path, as a
// program started as that user would.
MissingPower out_of_reach_for(uid_t user, const std::vector<std::filesystem::path>& paths);

}  // namespace qor_testing
