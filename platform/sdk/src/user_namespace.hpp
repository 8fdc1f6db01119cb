// Owners as a user namespace shows them. Inside one that leaves host users
// unmapped (`unshare -r` run by an ordinary user, a rootless container that
// maps the user and a range of subordinate ids), the files of every host
// user it does not map, root's included, show the overflow uid, which so
// names no owner in particular; that holds even where the namespace maps
// that uid to a host user of its own too.
#pragma once

#include <sys/types.h>

namespace qor_platform_sdk {

// Whether `uid` is that stand-in for unmapped owners here. Where
// /proc/self/uid_map cannot be read, host users are taken to be unmapped, and
// where /proc/sys/kernel/overflowuid cannot be read, the stand-in is the
// kernel's default, 65534: a container that hides /proc, or only /proc/sys,
// may still leave every host user unmapped. Both are read once, on the first
// call.
bool stands_for_unmapped_owners(uid_t uid);

}  // namespace qor_platform_sdk
