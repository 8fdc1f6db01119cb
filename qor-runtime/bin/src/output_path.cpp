#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"
#include "path_walk.hpp"

#include <charconv>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// A descriptor number as /proc spells it: decimal digits, no leading zero.
std::optional<int> descriptor_number(const std::string& text) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The names of an absolute path without "." and empty parts; none for a
// path that climbs with "..", whose meaning depends on the links on the way,
// or that ends in "/" or "/.", which names a directory.
std::optional<std::vector<std::string>> plain_names(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path.filename() == ".") return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.push_back(part.string());
  }
  return names;
}

bool names_this_process(const std::string& name) {
  return name == "self" || name == "thread-self" || name == std::to_string(::getpid());
}

}  // namespace

bool shared_directory(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

bool planted_by_another_user(const struct stat& entry, const struct stat& directory) {
  return shared_directory(directory) && entry.st_uid != ::geteuid() && entry.st_uid != directory.st_uid;
}

std::optional<int> descriptor_named(const fs::path& path) {
  const auto names = plain_names(path);
  if (!names) return std::nullopt;
  const auto& n = *names;
  if (n.size() == 2 && n[0] == "dev" && n[1] == "stdout") return STDOUT_FILENO;
  if (n.size() == 2 && n[0] == "dev" && n[1] == "stderr") return STDERR_FILENO;
  if (n.size() == 3 && n[0] == "dev" && n[1] == "fd") return descriptor_number(n[2]);
  if (n.size() == 4 && n[0] == "proc" && names_this_process(n[1]) && n[2] == "fd") return descriptor_number(n[3]);
  return std::nullopt;
}

Outcome<OutputTarget> resolve_output_path(const fs::path& path) {
  const WalkRules rules{
      .check_directory = {},
      .create_missing = false,
      .system_failure = [&](int code) { return os_failure("create package file", path, code); },
      .refused_link = [&](const RefusedLink& refused) {
        if (refused.kind == RefusedLink::Kind::process_file) {
          return fail(fmt::format("cannot write package file {}: {} stands for an open file of a process; only this "
                                  "program's own descriptors are written through",
                                  path, refused.link));
        }
        return fail(fmt::format("cannot write package file {}: {} is a symbolic link of user {} in a directory "
                                "others may write (mode {:o}); it is not followed",
                                path, refused.link, refused.owner, refused.directory_mode));
      }};
  auto walked = walk_to_file(path, rules);
  if (!walked) return std::unexpected(walked.error());
  return OutputTarget{walked->descriptor, std::move(walked->directory.descriptor), std::move(walked->name)};
}

}  // namespace qor_host_e2e
