// Where sorc's output goes, how sor-objdump's reaches standard output and
// how both tools' diagnostics reach standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qor_platform_sdk {

// Writes `bytes` where `path` points, the way a user means it:
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/{self,thread-self,<pid>}/fd/N,
//   or a link leading to one, go through the descriptor they stand for, from
//   its offset; nothing in /dev or /proc is looked up, created or replaced.
// - A link is followed and stays a link; its target is handled as below.
// - Nothing there: a temporary file (mode 0666 less the umask) gets the
//   name once complete, so the name holds all or nothing. Where the file
//   system allows, it has no name until it is linked in under that name;
//   elsewhere it is made private, takes its mode only once complete and is
//   renamed onto the name. A name that appears there meanwhile is decided on
//   as if it had been there from the start.
// - A regular file of this user with one link: replaced the same way, the
//   new file taking the old one's permission bits (and owner and group where
//   the process may set them).
// - Any other regular file (more links, another owner, or in a directory
//   where no temporary file may be made), a device or a FIFO: written in
//   place, never created or replaced.
// - A directory or anything else: an error naming it.
// In a sticky directory that everyone may write (/tmp), a link or file that
// belongs to neither this user nor the directory's owner is refused (a link
// wherever in the path it stands), as the kernel's protected-symlinks and
// protected-regular rules would, and a file with more links is replaced
// rather than written through a link someone may have planted. Whatever is opened is checked against what was looked
// at first: an entry swapped in between is never written. A file of /proc,
// /sys or another of the kernel's interface file systems (descriptor names
// aside) is refused before anything is opened for writing, whether its
// directory lies there or the file alone (bind-mounted elsewhere). A regular
// file written from its start that holds other than the bytes afterwards
// fails the write, and a temporary file is then removed, never linked in.
// The signals that end a process from outside wait while a temporary file
// has a name of its own, so a run they end leaves none behind. An output
// written as it goes follows the same rules (output_stream.hpp).
std::expected<void, std::string> write_output_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Writes every byte to standard output, retrying partial writes.
std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes);

// Writes a diagnostic to standard error; a failure there (a reader that went
// away) is dropped, as nothing is left to report it on.
void write_standard_error(std::string_view text);

}  // namespace qor_platform_sdk
