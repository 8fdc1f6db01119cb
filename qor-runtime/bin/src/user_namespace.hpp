// Who owns a file, as a user namespace shows it. Inside a namespace that does
// not map the host's root (unshare -r, rootless containers, build sandboxes),
// every file of a user the namespace does not map shows the overflow uid, so
// such a file's owner cannot be told apart from any other unmapped user's.
#pragma once

#include <sys/types.h>

namespace qor_host_e2e {

// The owner is no user of this process's user namespace: the overflow uid
// (/proc/sys/kernel/overflowuid) wherever /proc/self/uid_map leaves some host
// user unmapped. That holds even where the namespace maps a user to the
// overflow uid too (a subordinate range 1..65536), as that user's files look
// like every unmapped user's. Where the map cannot be read, host users are
// taken to be unmapped, and where the overflow uid cannot be read, it is the
// kernel's default, 65534: a container that hides /proc, or only /proc/sys,
// may still leave every host user unmapped.
bool owned_by_no_user_here(uid_t owner);

}  // namespace qor_host_e2e
