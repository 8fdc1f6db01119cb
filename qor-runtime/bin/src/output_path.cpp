#include <qor/host_e2e/output_path.hpp>

#include "file_support.hpp"

#include <charconv>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// The kernel gives up on a chain of more links than this.
constexpr int max_links = 40;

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
// path that climbs with "..", whose meaning depends on the links on the way.
std::optional<std::vector<std::string>> plain_names(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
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

// A link the effective user must not follow: one another user may have
// planted (the kernel's protected-symlinks rule), or a link in /proc other
// than this process's descriptor names, whose text only describes an open
// file ("pipe:[1234]", a path in another mount namespace).
Outcome<void> check_link_may_be_followed(const fs::path& output, const fs::path& link, const struct stat& status) {
  const fs::path directory = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct stat directory_status {};
  struct statfs file_system {};
  if (::stat(directory.c_str(), &directory_status) != 0 || ::statfs(directory.c_str(), &file_system) != 0) {
    return os_failure("create package file", output, errno);
  }
  if (file_system.f_type == PROC_SUPER_MAGIC) {
    return fail(fmt::format("cannot write package file {}: {} stands for an open file of a process; only this "
                            "program's own descriptors are written through",
                            output, link));
  }
  if (!planted_by_another_user(status, directory_status)) return {};
  return fail(fmt::format("cannot write package file {}: {} is a symbolic link of user {} in a directory others may "
                          "write (mode {:o}); it is not followed",
                          output, link, status.st_uid, directory_status.st_mode & 07777));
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
  fs::path current = path;
  for (int links = 0;; ++links) {
    if (const auto descriptor = descriptor_named(current)) return OutputTarget{descriptor, {}};
    struct stat status {};
    // Whatever stops lstat here is met again, and reported, when the file is
    // looked at for writing.
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return OutputTarget{std::nullopt, current};
    if (links == max_links) return os_failure("create package file", path, ELOOP);
    if (auto allowed = check_link_may_be_followed(path, current, status); !allowed) {
      return std::unexpected(allowed.error());
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return os_failure("create package file", path, error.value());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

}  // namespace qor_host_e2e
