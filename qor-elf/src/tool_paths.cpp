#include "tool_paths.hpp"

#include "system_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

namespace qor_elf {
namespace {

namespace fs = std::filesystem;

// The kernel's own bound on the links followed in one lookup.
constexpr int max_links = 40;

// A tool that is a shell script may use descriptors 3 to 9 for its own
// redirections, the only numbers a shell names there; what it inherits for
// its paths sits above them.
constexpr int lowest_handed_over = 10;

fs::path descriptor_path(int descriptor) { return fmt::format("/proc/self/fd/{}", descriptor); }

// Whether /proc/self/fd/N leads to what is open at N: without /proc (a
// sandbox that has none) nothing can reach it.
bool reachable_through_proc(int held) {
  struct stat opened {}, reached {};
  return ::fstat(held, &opened) == 0 && ::stat(descriptor_path(held).c_str(), &reached) == 0 &&
         opened.st_dev == reached.st_dev && opened.st_ino == reached.st_ino;
}

// Where `path` lies, for openat: "." for a plain name.
fs::path directory_part(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// /proc's links (a process's descriptors, its current directory) lead to
// what they stand for, whatever their text says. Where the file system
// cannot be told, the directory is taken for /proc.
bool in_proc(int directory) {
  struct statfs file_system {};
  return ::fstatfs(directory, &file_system) != 0 || file_system.f_type == PROC_SUPER_MAGIC;
}

// The text of the link `name` in `directory`; none, errno set, on failure.
std::optional<fs::path> link_text(int directory, const fs::path& name) {
  char text[PATH_MAX];
  const ssize_t length = ::readlinkat(directory, name.c_str(), text, sizeof text);
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) == sizeof text) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return fs::path(std::string(text, static_cast<std::size_t>(length)));
}

// `opened` under a number of lowest_handed_over or more where one is free.
// Under a descriptor limit that leaves none it stays where it is: only a
// tool that is a shell script needs the room, and one whose redirections
// then take the number fails to find its path rather than finding another.
OwnedDescriptor above_shell_numbers(OwnedDescriptor opened) {
  if (!opened.is_open() || opened.get() >= lowest_handed_over) return opened;
  OwnedDescriptor moved(::fcntl(opened.get(), F_DUPFD_CLOEXEC, lowest_handed_over));
  return moved.is_open() ? std::move(moved) : std::move(opened);
}

}  // namespace

ElfResult<fs::path> ToolPaths::reach(const fs::path& path, std::string_view action) {
  if (path.empty()) return path;
  const auto failed = [&](int code) { return system_error(code, {std::string(action), path.native()}); };
  int directory = held_directory(directory_part(path));
  if (directory < 0) return failed(errno);

  // A link as the last name is followed here, each step from the directory
  // held for the one before. Whoever replaces a name in between could as
  // well have put there whatever the name should lead to.
  OwnedDescriptor followed;
  fs::path name = path.filename();
  for (int links = 0; !name.empty(); ++links) {
    struct stat standing {};
    if (::fstatat(directory, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing there: the tool finds nothing either.
      if (errno == ENOENT) break;
      return failed(errno);
    }
    if (!S_ISLNK(standing.st_mode)) break;
    if (links == max_links) return failed(ELOOP);
    if (in_proc(directory)) {
      OwnedDescriptor target(::openat(directory, name.c_str(), O_PATH | O_CLOEXEC));
      if (!target.is_open()) return failed(errno);
      followed = std::move(target);
      directory = followed.get();
      name.clear();
      break;
    }
    const auto text = link_text(directory, name);
    if (!text) return failed(errno);
    OwnedDescriptor next(::openat(directory, directory_part(*text).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.is_open()) return failed(errno);
    followed = std::move(next);
    directory = followed.get();
    name = text->filename();
  }
  if (followed.is_open()) {
    followed = above_shell_numbers(std::move(followed));
    directory = followed.get();
  }

  if (!reachable_through_proc(directory)) {
    if (path.is_absolute()) return path;
    // Its name would be a path that a rename above it can send elsewhere.
    return std::unexpected(ElfError::tool(fmt::format(
        "{} is relative to the current directory, which the tools can reach only through /proc: name it by an "
        "absolute path",
        path.string())));
  }
  return hand_over(directory, std::move(followed), name);
}

int ToolPaths::held_directory(const fs::path& directory) {
  const auto known = std::ranges::find(directories_, directory, &std::pair<fs::path, int>::first);
  if (known != directories_.end()) return known->second;
  OwnedDescriptor opened =
      above_shell_numbers(OwnedDescriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!opened.is_open()) return -1;
  const int descriptor = opened.get();
  held_.push_back(std::move(opened));
  directories_.emplace_back(directory, descriptor);
  return descriptor;
}

fs::path ToolPaths::hand_over(int descriptor, OwnedDescriptor owner, const fs::path& name) {
  if (owner.is_open()) held_.push_back(std::move(owner));
  if (std::ranges::find(handed_over_, descriptor) == handed_over_.end()) handed_over_.push_back(descriptor);
  return name.empty() ? descriptor_path(descriptor) : descriptor_path(descriptor) / name;
}

}  // namespace qor_elf
