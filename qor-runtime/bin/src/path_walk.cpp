#include "path_walk.hpp"

#include <qor/host_e2e/descriptor_names.hpp>

#include "file_support.hpp"
#include "owner_bits.hpp"
#include "ownership.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// The kernel gives up on a path after 40 links; so does the walk.
constexpr int max_links = 40;

// Whether a directory others may write stands above the one open at
// `directory`, found by climbing ".." to the root. Where the way up cannot be
// seen, it may.
bool below_a_directory_others_may_write(int directory) {
  struct stat root {};
  if (::stat("/", &root) != 0) return true;
  FileDescriptor current(::openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; current.is_open() && depth < PATH_MAX / 2; ++depth) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return true;
    if (same_file(here, root)) return false;
    FileDescriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.is_open() || ::fstat(parent.get(), &above) != 0) return true;
    // The root of a mount namespace or a chroot is its own parent.
    if (same_file(above, here)) return false;
    if (writable_by_others(above)) return true;
    current = std::move(parent);
  }
  return true;
}

// The path of the directory a link in /proc led to, as the link's text gives
// it, where that text names that very directory now; otherwise the link's
// own path.
fs::path path_reached_through(int directory, const std::string& name, const struct stat& reached, fs::path link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return link;
  target.resize(static_cast<std::size_t>(length));
  struct stat named {};
  if (!target.starts_with('/') || ::stat(target.c_str(), &named) != 0 || !same_file(named, reached)) return link;
  return fs::path(target).lexically_normal();
}

// /proc/self and /proc/thread-self are plain links to this process's own
// directories there; their text is exact.
bool plain_link_to_this_process(const std::string& name) { return name == "self" || name == "thread-self"; }

class Walk {
 public:
  // A directory walk ends when the names run out; a file walk stops before
  // its last name.
  enum class End { directory, file };

  Walk(const WalkRules& rules, End end) : rules_(rules), end_(end) {}

  Outcome<WalkedFile> run(const fs::path& path) {
    if (path.empty()) return rules_.system_failure(ENOENT);
    if (end_ == End::file) {
      if (const auto descriptor = descriptor_named(path)) return descriptor_result(*descriptor);
    }
    auto started =
        path.is_absolute() ? enter_root() : enter_from_elsewhere(open_directory(AT_FDCWD, ".", O_NOFOLLOW), {});
    if (!started) return std::unexpected(started.error());
    queue(path);
    while (!pending_.empty()) {
      auto stepped = step();
      if (!stepped) return std::unexpected(stepped.error());
      if (*stepped) return std::move(**stepped);
    }
    return WalkedFile{std::nullopt, std::move(current_), {}};
  }

 private:
  // A step ends the walk with its result, or lets it go on.
  using Step = Outcome<std::optional<WalkedFile>>;

  std::unexpected<Failure> system_failure(int code) const { return rules_.system_failure(code); }

  bool last_name_of_a_file() const { return end_ == End::file && pending_.empty(); }

  static WalkedFile descriptor_result(int descriptor) {
    WalkedFile result;
    result.descriptor = descriptor;
    return result;
  }

  WalkedFile place(std::string name) { return WalkedFile{std::nullopt, std::move(current_), std::move(name)}; }

  // Puts the names of `path` in front of those still to walk. A trailing
  // slash (or "/" alone) leaves "." as the last name, as the kernel reads it:
  // the path must name a directory.
  void queue(const fs::path& path) {
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) names.push_back(part.empty() ? "." : part.string());
    if (names.empty()) names.emplace_back(".");
    pending_.insert(pending_.begin(), names.begin(), names.end());
  }

  Outcome<FileDescriptor> open_directory(int at, const char* name, int follow) const {
    FileDescriptor directory(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
    if (!directory.is_open()) return system_failure(errno);
    return directory;
  }

  // The opened directory becomes the current one when it passes the caller's
  // rule. From there on, the directories below a directory others may write
  // may be another user's.
  Outcome<void> enter(Outcome<FileDescriptor> directory, fs::path path) {
    if (!directory) return std::unexpected(directory.error());
    struct stat status {};
    if (::fstat(directory->get(), &status) != 0) return system_failure(errno);
    if (rules_.check_directory) {
      if (auto passed = rules_.check_directory(path, status, below_shared_); !passed) return passed;
    }
    below_shared_ = below_shared_ || writable_by_others(status);
    current_ = {std::move(path), std::move(*directory), status};
    return {};
  }

  Outcome<void> enter_root() {
    below_shared_ = false;
    return enter(open_directory(AT_FDCWD, "/", O_NOFOLLOW), "/");
  }

  // A directory the walk did not come down to name by name (the current
  // directory, where a link in /proc leads): what stands above it is looked
  // at by climbing.
  Outcome<void> enter_from_elsewhere(Outcome<FileDescriptor> directory, fs::path path) {
    if (!directory) return std::unexpected(directory.error());
    below_shared_ = below_a_directory_others_may_write(directory->get());
    return enter(std::move(directory), std::move(path));
  }

  // ".." from where the walk stands: the path as walked is the real one, so
  // its parent is, unless the walk is above where a relative path started.
  fs::path parent_path() const {
    const fs::path& path = current_.path;
    if (path.empty() || path.filename() == "..") return path / "..";
    return path.parent_path();
  }

  Step step() {
    const std::string name = std::move(pending_.front());
    pending_.pop_front();
    if (name == "." || name == "..") {
      if (last_name_of_a_file()) return place(name);
      if (name == ".") return std::nullopt;
      auto parent = open_directory(current_.descriptor.get(), "..", O_NOFOLLOW);
      return entered(enter_from_elsewhere(std::move(parent), parent_path()));
    }
    struct stat status {};
    if (::fstatat(current_.descriptor.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last_name_of_a_file()) return place(name);
      if (errno == ENOENT && rules_.create_missing) return create(name);
      return system_failure(errno);
    }
    if (S_ISLNK(status.st_mode)) return follow(name, status);
    if (last_name_of_a_file()) return place(name);
    if (!S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
    return entered(
        enter(open_directory(current_.descriptor.get(), name.c_str(), O_NOFOLLOW), current_.path / name));
  }

  static Step entered(Outcome<void> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::nullopt;
  }

  // A directory made here has mode 0700 from its first instant, whatever the
  // umask. One that stands there instead (another run's, made just now) is
  // looked at again like any other.
  Step create(const std::string& name) {
    const int at = current_.descriptor.get();
    const bool made = [&] {
      const OwnerBitsKept owner_bits;
      return ::mkdirat(at, name.c_str(), 0700) == 0;
    }();
    if (!made && errno != EEXIST) return system_failure(errno);
    pending_.push_front(name);
    return std::nullopt;
  }

  Step refuse(RefusedLink::Kind kind, const fs::path& link, const struct stat& status) const {
    return rules_.refused_link(RefusedLink{kind, link, status.st_uid, current_.status.st_mode & 07777});
  }

  Step follow(const std::string& name, const struct stat& status) {
    const fs::path link = current_.path / name;
    if (++links_ > max_links) return system_failure(ELOOP);
    struct statfs file_system {};
    if (::fstatfs(current_.descriptor.get(), &file_system) != 0) return system_failure(errno);
    if (file_system.f_type == PROC_SUPER_MAGIC && !plain_link_to_this_process(name)) {
      return through_proc_link(name, link, status);
    }
    if (planted_link(status, current_.status)) return refuse(RefusedLink::Kind::planted, link, status);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(current_.descriptor.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return system_failure(errno);
    if (static_cast<std::size_t>(length) == target.size()) return system_failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    const fs::path leads_to = fs::path(target).is_absolute() ? fs::path(target) : current_.path / target;
    if (end_ == End::file) {
      if (const auto descriptor = descriptor_named(with_names_to_walk(leads_to))) {
        return descriptor_result(*descriptor);
      }
    }
    queue(target);
    if (fs::path(target).is_absolute()) return entered(enter_root());
    return std::nullopt;
  }

  fs::path with_names_to_walk(fs::path path) const {
    for (const auto& name : pending_) path /= name;
    return path;
  }

  // A link in /proc stands for a process's open file or directory; its text
  // only describes it ("pipe:[1234]", a path in another mount namespace). As
  // the last name of a file walk only this process's descriptor names are
  // written through. On the way to a directory (/proc/self/cwd/x) the kernel
  // follows it as it would for the user: nobody can plant a link in /proc.
  // A descriptor the program opened for itself is none of the caller's to
  // name, on the way as at the end: it is not open.
  Step through_proc_link(const std::string& name, const fs::path& link, const struct stat& link_status) {
    if (last_name_of_a_file()) {
      if (const auto descriptor = descriptor_named(link)) return descriptor_result(*descriptor);
      return refuse(RefusedLink::Kind::process_file, link, link_status);
    }
    const int at = current_.descriptor.get();
    auto reached = open_directory(at, name.c_str(), 0);
    if (!reached) return std::unexpected(reached.error());
    struct stat status {};
    if (::fstat(reached->get(), &status) != 0) return system_failure(errno);
    if (reaches_a_descriptor_of_the_programs_own(name, status)) return system_failure(ENOENT);
    return entered(enter_from_elsewhere(std::move(reached), path_reached_through(at, name, status, link)));
  }

  const WalkRules& rules_;
  End end_;
  WalkedDirectory current_;
  std::deque<std::string> pending_;
  int links_ = 0;
  // Whether a directory others may write leads to the current one.
  bool below_shared_ = false;
};

}  // namespace

Outcome<WalkedDirectory> walk_to_directory(const fs::path& path, const WalkRules& rules) {
  auto walked = Walk(rules, Walk::End::directory).run(path);
  if (!walked) return std::unexpected(walked.error());
  return std::move(walked->directory);
}

Outcome<WalkedFile> walk_to_file(const fs::path& path, const WalkRules& rules) {
  return Walk(rules, Walk::End::file).run(path);
}

}  // namespace qor_host_e2e
