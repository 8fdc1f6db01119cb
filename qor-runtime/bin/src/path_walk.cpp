#include "path_walk.hpp"

#include <qor/host_e2e/descriptor_names.hpp>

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

// /proc/self and /proc/thread-self are plain links to this process's own
// directories there; their text is exact.
bool plain_link_to_this_process(const std::string& name) { return name == "self" || name == "thread-self"; }

class Walk {
 public:
  // A directory walk ends when the names run out; a file walk stops before
  // its last name.
  enum class End { directory, file };

  Walk(const WalkRules& rules, End end)
      : rules_(rules), end_(end), judged_(rules.check_directory, rules.way_up_unseen) {}

  Outcome<WalkedFile> run(const fs::path& path) {
    if (path.empty()) return rules_.system_failure(ENOENT);
    if (end_ == End::file) {
      if (const auto descriptor = descriptor_named(path)) return descriptor_result(*descriptor);
    }
    auto started =
        path.is_absolute() ? enter_root() : enter_reached(open_directory(AT_FDCWD, ".", O_NOFOLLOW), {}, true);
    if (!started) return std::unexpected(started.error());
    queue(path);
    while (!pending_.empty()) {
      auto stepped = step();
      if (!stepped) return std::unexpected(stepped.error());
      if (*stepped) return std::move(**stepped);
    }
    return WalkedFile{std::nullopt, held(), {}};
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

  WalkedDirectory held() { return WalkedDirectory{standing_.path, std::move(directory_), status_}; }

  WalkedFile place(std::string name) { return WalkedFile{std::nullopt, held(), std::move(name)}; }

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

  // The opened directory becomes the current one once it, and every
  // directory above it, passed the caller's rule.
  template <class Judge>
  Outcome<void> enter(Outcome<FileDescriptor> directory, const Judge& judge) {
    if (!directory) return std::unexpected(directory.error());
    struct stat status {};
    if (::fstat(directory->get(), &status) != 0) return system_failure(errno);
    auto standing = judge(directory->get(), status);
    if (!standing) return std::unexpected(standing.error());
    directory_ = std::move(*directory);
    status_ = status;
    standing_ = std::move(*standing);
    return {};
  }

  Outcome<void> enter_by_name(const std::string& name) {
    auto directory = open_directory(directory_.get(), name.c_str(), O_NOFOLLOW);
    return enter(std::move(directory), [&](int at, const struct stat& status) {
      return judged_.by_name(at, status, path_below(standing_.path, name), standing_, status_);
    });
  }

  // A directory the walk did not come down to by name: the root, the current
  // directory, "..", where a link in /proc leads.
  Outcome<void> enter_reached(Outcome<FileDescriptor> directory, std::string path, bool exact) {
    return enter(std::move(directory), [&](int at, const struct stat& status) {
      return judged_.reached(at, status, std::move(path), exact);
    });
  }

  Outcome<void> enter_root() { return enter_reached(open_directory(AT_FDCWD, "/", O_NOFOLLOW), "/", true); }

  Step step() {
    const std::string name = std::move(pending_.front());
    pending_.pop_front();
    if (name == "." || name == "..") {
      if (last_name_of_a_file()) return place(name);
      if (name == ".") return std::nullopt;
      auto parent = open_directory(directory_.get(), "..", O_NOFOLLOW);
      return entered(enter_reached(std::move(parent), path_above(standing_), standing_.exact));
    }
    struct stat status {};
    if (::fstatat(directory_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last_name_of_a_file()) return place(name);
      if (errno == ENOENT && rules_.create_missing) return create(name);
      return system_failure(errno);
    }
    if (S_ISLNK(status.st_mode)) return follow(name, status);
    if (last_name_of_a_file()) return place(name);
    if (!S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
    return entered(enter_by_name(name));
  }

  static Step entered(Outcome<void> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::nullopt;
  }

  // A directory made here has mode 0700 from its first instant, whatever the
  // umask. One that stands there instead (another run's, made just now) is
  // looked at again like any other.
  Step create(const std::string& name) {
    const int at = directory_.get();
    const bool made = [&] {
      const OwnerBitsKept owner_bits;
      return ::mkdirat(at, name.c_str(), 0700) == 0;
    }();
    if (!made && errno != EEXIST) return system_failure(errno);
    pending_.push_front(name);
    return std::nullopt;
  }

  Step refuse(RefusedLink::Kind kind, const std::string& link, const struct stat& status) const {
    return rules_.refused_link(RefusedLink{kind, link, status.st_uid, status_.st_mode & 07777});
  }

  Step follow(const std::string& name, const struct stat& status) {
    const std::string link = path_below(standing_.path, name);
    if (++links_ > max_links) return system_failure(ELOOP);
    struct statfs file_system {};
    if (::fstatfs(directory_.get(), &file_system) != 0) return system_failure(errno);
    if (file_system.f_type == PROC_SUPER_MAGIC && !plain_link_to_this_process(name)) {
      return through_proc_link(name, link, status);
    }
    if (planted_link(status, status_)) return refuse(RefusedLink::Kind::planted, link, status);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(directory_.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return system_failure(errno);
    if (static_cast<std::size_t>(length) == target.size()) return system_failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    const fs::path leads_to = target.starts_with('/') ? target : path_below(standing_.path, target);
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
  Step through_proc_link(const std::string& name, const std::string& link, const struct stat& link_status) {
    if (last_name_of_a_file()) {
      if (const auto descriptor = descriptor_named(link)) return descriptor_result(*descriptor);
      return refuse(RefusedLink::Kind::process_file, link, link_status);
    }
    const int at = directory_.get();
    auto reached = open_directory(at, name.c_str(), 0);
    if (!reached) return std::unexpected(reached.error());
    struct stat status {};
    if (::fstat(reached->get(), &status) != 0) return system_failure(errno);
    if (reaches_a_descriptor_of_the_programs_own(at, name, status)) return system_failure(ENOENT);
    auto named = path_named_by_link(at, name, status);
    return entered(enter_reached(std::move(reached), named ? *named : link, named.has_value()));
  }

  const WalkRules& rules_;
  End end_;
  // Where the walk stands.
  FileDescriptor directory_;
  struct stat status_ {};
  Standing standing_;
  std::deque<std::string> pending_;
  int links_ = 0;
  JudgedDirectories judged_;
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
