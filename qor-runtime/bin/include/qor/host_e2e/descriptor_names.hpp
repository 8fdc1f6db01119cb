// Paths that stand for a descriptor. A descriptor name (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) stands for a descriptor the program was started
// with and is read from its text alone; a descriptor the program opened for
// itself (the work directory's lock, a directory a walk holds) is none of the
// caller's to name, however the path reaches it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace qor_host_e2e {

// The descriptor a name stands for: /dev/stdout (1), /dev/stderr (2),
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and /proc/<own pid>/fd/N,
// read from the text alone, so nothing in /dev or /proc is looked at. A name
// that ends in "/" or "/." is none: it names a directory.
std::optional<int> descriptor_named(const std::filesystem::path& path);

// Whether a link in /proc named `link_name`, standing in the directory open
// at `directory`, which the kernel followed to `reached`, is one of the
// program's own descriptors: its name is the number of a descriptor that was
// not open at start and is open now on the very file reached, and the
// directory lists this process's descriptors. Decided by what was reached and
// where, so every spelling of the way there (/proc/self/task/T/fd/N,
// /proc/self/root/proc/self/fd/N) meets it, and another process's descriptor
// of the same number on the same file does not.
bool reaches_a_descriptor_of_the_programs_own(int directory, const std::string& link_name, const struct stat& reached);

}  // namespace qor_host_e2e
