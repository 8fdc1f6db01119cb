// An output written as it goes rather than all at once (the simulator's
// trace, which holds a line for every tile instruction), under the rules
// write_output_file follows (output_file.hpp), as far as a file that is
// never complete allows:
// - A descriptor name (/dev/stderr, /proc/self/fd/N) or a link leading to
//   one gives that descriptor, written from its offset, never truncated.
// - Nothing there: a new file, made under the name itself and only where
//   nothing has it, with mode 0666 less the umask (or as the directory's
//   default ACL says) from its first instant.
// - A regular file of this user with one link, or with more in a sticky
//   directory that everyone may write: replaced at once by an empty file
//   that takes its permission bits (and owner and group where the process
//   may set them), so that another link to it is never written.
// - Any other regular file (more links, another owner, or in a directory
//   where no file may be made), a device or a FIFO: written where it is, a
//   regular file truncated first. A FIFO only when its reader is there
//   already: with none, ENXIO, as a run must not wait for one.
// - Refused as by write_output_file: a directory, a socket, a file of the
//   kernel's interface file systems (before anything opens it for
//   writing), a link or file of another user in a sticky directory that
//   everyone may write, a link in /proc to another process's file.
// Signals are held only while a replacement has a name of its own, between
// its making and its rename, never while the output is written.
#pragma once

#include <expected>
#include <filesystem>

#include "qor/sdk/output_voice.hpp"

namespace qor_platform_sdk {

// The descriptor to write to: blocking, close-on-exec, above the standard
// descriptors; the caller closes it.
std::expected<int, OutputError> open_output_stream(const std::filesystem::path& path, const OutputVoice& voice);

}  // namespace qor_platform_sdk
