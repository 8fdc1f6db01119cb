// Paths handed to a tool that starts in another directory than its caller.
// Some paths mean something only to the caller: one relative to its current
// directory, and one through /proc/self, /proc/thread-self or /dev/fd, which
// in the tool name the tool itself. A path made absolute by a directory's
// name could besides be sent elsewhere by whoever may rename a directory
// above it before the tool starts. So the directory each path lies in is
// opened once, as the caller means it, and the tool reaches the path through
// it: /proc/self/fd/N/<name>, N being that directory, which the tool
// inherits.
#pragma once

#include "owned_descriptor.hpp"

#include <qor/elf/error.hpp>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_elf {

class ToolPaths {
 public:
  // `path` as a tool started elsewhere reaches what it means here:
  // /proc/self/fd/N/<last name>, N being the directory it lies in held open.
  // A last name that is a link is followed here, as the tool would follow
  // it from its own place; a link in /proc (a descriptor, a directory of a
  // process) leads to the caller's own file, which is then held itself and
  // reached as /proc/self/fd/N. Where /proc does not reach what is held, an
  // absolute path is handed over as it is (it cannot lead through /proc
  // then) and a relative one is refused. The empty path stays empty. A
  // failure to open says `action` and the path: "starting sorc".
  ElfResult<std::filesystem::path> reach(const std::filesystem::path& path, std::string_view action);

  // The descriptors the tools must inherit under their own numbers: those
  // that the reached paths name, each 10 or above where the descriptor
  // limit leaves such a number, clear of the numbers a tool that is a shell
  // script uses for itself.
  const std::vector<int>& descriptors() const { return handed_over_; }

 private:
  // The directory named `directory`, opened at its first use and then held.
  int held_directory(const std::filesystem::path& directory);
  // The path through `descriptor`, whose owner (when not yet held) it keeps.
  std::filesystem::path hand_over(int descriptor, OwnedDescriptor owner, const std::filesystem::path& name);

  std::vector<OwnedDescriptor> held_;
  std::vector<std::pair<std::filesystem::path, int>> directories_;  // a directory's name and where it is held
  std::vector<int> handed_over_;
};

}  // namespace qor_elf
