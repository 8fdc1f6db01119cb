// Paths the caller gave relative to its current directory, for tools that
// start in another directory. Made absolute by the directory's name, such a
// path could be sent elsewhere by whoever may rename a directory above it
// between the look and the tool's start; instead the current directory is
// held open once and the tools reach the path through it.
#pragma once

#include "owned_descriptor.hpp"

#include <qor/elf/error.hpp>

#include <filesystem>
#include <optional>

namespace qor_elf {

class CallersDirectory {
 public:
  // `path` as a tool started elsewhere reaches it: an absolute (or empty)
  // path as it is, a relative one as /proc/self/fd/N/<path>, N being the
  // current directory held open, which the tool must inherit.
  ElfResult<std::filesystem::path> reach(const std::filesystem::path& path);

  // The descriptor the tools must inherit; none while no path needed it.
  std::optional<int> descriptor() const;

 private:
  OwnedDescriptor directory_;
};

}  // namespace qor_elf
