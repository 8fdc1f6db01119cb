#pragma once

#include <qor/elf/error.hpp>

#include <filesystem>

namespace qor_elf {

// Opens `path`, relative to the directory held at `directory` (AT_FDCWD: the
// current directory), for a tool's standard output without ever following a
// symlink or truncating a file this call did not create. A regular file or
// a symlink standing there is unlinked and a fresh file created in its
// place; a device node or FIFO is written as it stands. The descriptor is
// close-on-exec; the caller closes it.
ElfResult<int> open_tool_output(int directory, const std::filesystem::path& path);

}  // namespace qor_elf
