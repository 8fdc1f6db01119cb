/*
 * Opens the temporary work directory named by a setting (TMPDIR or /tmp) by walking its absolute
 * path with walk_to_directory. The walk creates what is missing and hands each directory on the
 * way to a check. The rules passed to the walk turn each refused directory or link, hidden
 * ancestor or system error into a failure that quotes the setting. The user thus learns which
 * directory stopped the run and that TMPDIR can point elsewhere.
 */
#include <qor/host_e2e/temporary_directory.hpp>

#include "file_support.hpp"
#include "ownership.hpp"
#include "path_walk.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// Why a directory on the way may not lead to the work directory; empty when it may.
std::string unsafe_directory_reason(const struct stat& status, bool below_shared) {
  // The walk tells whether this directory lies below a shared one, and trusted_directory_owner
  // decides with that flag.
  if (!trusted_directory_owner(status.st_uid, below_shared)) return fmt::format("belongs to user {}", status.st_uid);
  // Others may write only where the sticky bit is set: mode 1777 passes, while 0777 fails and
  // shows as "mode 777".
  if (writable_by_others(status) && !sticky(status)) {
    return fmt::format("may be written by others and is not sticky (mode {:o})", status.st_mode & 07777);
  }
  return {};
}

std::unexpected<Failure> cannot_create_temporary(const fs::path& setting, int code) {
  return os_failure("create the temporary directory", setting, code);
}

std::unexpected<Failure> not_safe(const fs::path& setting, const std::string& why) {
  return fail(fmt::format("temporary directory {} is not safe: {}; set TMPDIR elsewhere", quoted_path(setting), why));
}

std::unexpected<Failure> not_safe(const fs::path& setting, const fs::path& where, const std::string& reason) {
  return not_safe(setting, fmt::format("{} {}", quoted_path(where), reason));
}

}  // namespace

fs::path system_temporary_directory() {
  const char* setting = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return setting != nullptr && *setting != '\0' ? fs::path(setting) : fs::path("/tmp");
}

Outcome<TemporaryDirectory> open_temporary_directory(const fs::path& setting) {
  std::error_code error;
  const fs::path absolute = fs::absolute(setting, error);
  // A path that cannot be made absolute is reported as a creation failure carrying the system's
  // error code.
  if (error) return cannot_create_temporary(setting, error.value());
  const WalkRules rules{
      .check_directory = [&](const std::string& directory, const struct stat& status, bool below_shared) -> Outcome<void> {
        if (const std::string reason = unsafe_directory_reason(status, below_shared); !reason.empty()) {
          return not_safe(setting, directory, reason);
        }
        return {};
      },
      .way_up_unseen = [&](const std::string& directory, const std::string& why) {
        return not_safe(setting, fmt::format("what stands above {} cannot be seen: {}", quoted_path(directory), why));
      },
      .create_missing = true,
      .system_failure = [&](int code) { return cannot_create_temporary(setting, code); },
      .refused_link = [&](const RefusedLink& refused) {
        // A link standing for a process's open file and a symbolic link in a shared sticky
        // directory get separate reasons; the second names the link's owner.
        if (refused.kind == RefusedLink::Kind::process_file) {
          return not_safe(setting, refused.link, "stands for an open file of a process");
        }
        return not_safe(setting, refused.link,
                        fmt::format("is a symbolic link of user {} in a shared sticky directory", refused.owner));
      }};
  // Failures from the walk come back already worded by the rules above.
  auto walked = walk_to_directory(absolute, rules);
  if (!walked) return std::unexpected(walked.error());
  return TemporaryDirectory{std::move(walked->path), std::move(walked->descriptor)};
}

}  // namespace qor_host_e2e
