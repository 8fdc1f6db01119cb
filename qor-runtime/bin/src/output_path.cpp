/*
 * Walks an output path to what it names, with no directory rule and no directories created, and
 * turns the walk's result into an output target: the walked descriptor and the directory held open
 * together with the final name. OS errors are reported as failures to create the package file.
 */
#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"
#include "path_walk.hpp"

#include <fmt/format.h>

namespace qor_host_e2e {

namespace fs = std::filesystem;

Outcome<OutputTarget> resolve_output_path(const fs::path& path) {
  const WalkRules rules{
      .check_directory = {},
      .way_up_unseen = {},
      .create_missing = false,
      .system_failure = [&](int code) { return os_failure("create package file", path, code); },
      .refused_link = [&](const RefusedLink& refused) {
        // A refused link gets one of two messages: either it stands for a process's open file, or
        // another user left it in a directory others may write, shown with its owner and octal
        // mode.
        if (refused.kind == RefusedLink::Kind::process_file) {
          return fail(fmt::format("cannot write package file {}: {} stands for an open file of a process; only this "
                                  "program's own descriptors are written through",
                                  quoted_path(path), quoted_path(refused.link)));
        }
        return fail(fmt::format("cannot write package file {}: {} is a symbolic link of user {} in a directory "
                                "others may write (mode {:o}); it is not followed",
                                quoted_path(path), quoted_path(refused.link), refused.owner, refused.directory_mode));
      }};
  auto walked = walk_to_file(path, rules);
  if (!walked) return std::unexpected(walked.error());
  return OutputTarget{walked->descriptor, std::move(walked->directory.descriptor), std::move(walked->name)};
}

}  // namespace qor_host_e2e
