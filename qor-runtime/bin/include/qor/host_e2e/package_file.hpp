// Writing the package file where the user pointed: through the descriptor a
// descriptor name stands for, into the file at the end of the user's links,
// complete or absent where the file may be replaced and in place where it may
// not (another link, another owner, a directory the user cannot write, a
// device node or a FIFO). Whatever is opened is checked to be what was looked
// at, so a path swapped in between is never written.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <filesystem>
#include <functional>
#include <ostream>

namespace qor_host_e2e {

// Writes the whole package into the stream; its failure is the run's.
using PackageStreamWriter = std::function<Outcome<void>(std::ostream&)>;

// `after_check` runs between looking at the file and opening it; tests swap
// the file there.
Outcome<void> write_package_stream(const std::filesystem::path& path, const PackageStreamWriter& write,
                                   const std::function<void()>& after_check = {});

}  // namespace qor_host_e2e
