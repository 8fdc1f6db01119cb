// The descriptors the program was started with. A descriptor name such as
// /dev/fd/N stands for a descriptor the caller passed; those the program opens
// for itself (the work directory's lock, a file being read) are none of the
// caller's to name. A standard stream the caller closed stays closed: none of
// the program's own descriptors takes its number, so output meant for it fails
// as on a closed descriptor instead of landing in a file the program opened.
#pragma once

namespace qor_host_e2e {

// Called first in main, before anything opens a descriptor: records which
// descriptors are open, then holds each closed standard descriptor (0, 1, 2)
// with a placeholder that fails reads and writes with EBADF as a closed one
// does, and that the tools the program starts do not inherit.
void take_descriptors_at_start();

// Whether `descriptor` was open when take_descriptors_at_start ran; until
// then, none was.
bool open_at_start(int descriptor);

}  // namespace qor_host_e2e
