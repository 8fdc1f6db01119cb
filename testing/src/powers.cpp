/*
 * Tries each power once: chown and mknod in a scratch directory under the temp directory, and
 * becoming a user, unsharing or having ids mapped in a forked child. A child sends its outcome
 * back as a raw Failure through a pipe, and the parent turns the failed call and its errno into
 * the skip text. Tries that change who the process is run only in children, so the test process
 * keeps its own ids and namespaces.
 */
#include <qor/testing/powers.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace qor_testing {
namespace {

namespace fs = std::filesystem;

// The call of a try that failed, with the kernel's error; error 0 when none
// did. A child fills it in: its texts are the program's own literals, which
// stand at the same addresses in the parent.
struct Failure {
  // Always a string literal, so the pointer stays valid after it crosses the pipe.
  const char* call = nullptr;
  int error = 0;
  // Which of out_of_reach_for's paths was refused; other tries leave it 0.
  std::size_t index = 0;
};

std::string reason(int error) { return std::strerror(error); }

// Runs `attempt` in a child process, where it may change who the process is
// for good. The child only makes system calls: the test process may have
// other threads, one of which may hold a lock the child would need.
Failure tried_in_child(const std::function<Failure()>& attempt) {
  int pipe_ends[2];
  // Pipe failure is reported without forking.
  if (::pipe(pipe_ends) != 0) return {"pipe", errno};
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return {"fork", error};
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    const Failure failure = attempt();
    // The struct goes through the pipe as its bytes; the exit status is not read by the parent.
    const bool told = ::write(pipe_ends[1], &failure, sizeof failure) == sizeof failure;
    ::_exit(told ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // If the child ends without writing, read returns 0 and this stands, so the try counts as
  // failed.
  Failure failure{"the child's report", ECHILD};
  while (::read(pipe_ends[0], &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

// A directory of the test's own for one try, removed afterwards.
class ScratchDirectory {
 public:
  // One counter for every instance, so paths run like qor-power-probe-1234-0, then -1. remove_all
  // first clears what an earlier process with the same pid left.
  ScratchDirectory() {
    static std::atomic<int> made = 0;
    path_ = fs::temp_directory_path() /
            ("qor-power-probe-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    fs::remove_all(path_);
    fs::create_directory(path_);
  }
  ~ScratchDirectory() {
    // An error_code so removal never throws from the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What setpriv does to become the user: no supplementary groups, then the
// group, then the user.
Failure become(uid_t user) {
  // Groups and group go first: once the user is no longer root the process can no longer change
  // them.
  if (::setgroups(0, nullptr) != 0) return {"setgroups", errno};
  if (::setresgid(user, user, user) != 0) return {"setresgid", errno};
  if (::setresuid(user, user, user) != 0) return {"setresuid", errno};
  return {};
}

std::string becoming(uid_t user, const Failure& failure) {
  // e.g. "cannot become user 4242 (setresuid): Operation not permitted".
  return "cannot become user " + std::to_string(user) + " (" + failure.call + "): " + reason(failure.error);
}

// "0 100000 65536\n1 5 1\n" becomes "0 100000 65536, 1 5 1"; trailing newlines go first so no
// comma dangles.
std::string one_line(std::string map) {
  while (!map.empty() && map.back() == '\n') map.pop_back();
  for (auto at = map.find('\n'); at != std::string::npos; at = map.find('\n', at)) map.replace(at, 1, ", ");
  return map;
}

}  // namespace

// USER|NEWNS gives "user and mount"; flags not listed add nothing, and no flags give an empty
// string.
std::string namespace_names(int clone_flags) {
  const std::pair<int, const char*> kinds[] = {{CLONE_NEWUSER, "user"}, {CLONE_NEWNS, "mount"},
                                               {CLONE_NEWPID, "pid"},   {CLONE_NEWUTS, "UTS"},
                                               {CLONE_NEWIPC, "IPC"},   {CLONE_NEWNET, "network"}};
  std::string names;
  for (const auto& [flag, name] : kinds) {
    if ((clone_flags & flag) != 0) names += (names.empty() ? "" : " and ") + std::string(name);
  }
  return names;
}

MissingPower missing_power_to_give_files_to(uid_t user) {
  const ScratchDirectory scratch;
  const fs::path file = scratch.path() / "file";
  const fs::path directory = scratch.path() / "directory";
  const fs::path link = scratch.path() / "link";
  // If open fails, lchown below fails on the missing file and reports it.
  const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  fs::create_directory(directory);
  fs::create_symlink("file", link);
  for (const auto& path : {file, directory, link}) {
    // lchown changes the link itself, not "file" it points to.
    if (::lchown(path.c_str(), user, user) != 0) {
      return "cannot give files to user " + std::to_string(user) + " (chown): " + reason(errno);
    }
  }
  return std::nullopt;
}

MissingPower missing_power_to_become(uid_t user) {
  const Failure failure = tried_in_child([user] { return become(user); });
  if (failure.error == 0) return std::nullopt;
  return becoming(user, failure);
}

MissingPower missing_power_to_make_device_nodes() {
  const ScratchDirectory scratch;
  const fs::path node = scratch.path() / "null";
  if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    return "cannot make device nodes (mknod): " + reason(errno);
  }
  // mknod can succeed on a file system whose mount still refuses the use of device nodes, so the
  // node is opened too.
  const int opened = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (opened < 0) {
    return "cannot use a device node made in " + scratch.path().parent_path().string() + ": " + reason(errno);
  }
  ::close(opened);
  return std::nullopt;
}

MissingPower missing_power_to_make_namespaces(int clone_flags) {
  // Runs in a child because unshare changes the process for good.
  const Failure failure = tried_in_child([clone_flags]() -> Failure {
    if (::unshare(clone_flags) != 0) return {"unshare", errno};
    // Unsharing a pid namespace does not move the caller; only its next child becomes the
    // namespace's first process, so one is forked.
    if ((clone_flags & CLONE_NEWPID) == 0) return {};
    const pid_t first = ::fork();
    if (first < 0) return {"fork", errno};
    if (first == 0) ::_exit(0);
    int status = 0;
    ::waitpid(first, &status, 0);
    return {};
  });
  if (failure.error == 0) return std::nullopt;
  return "cannot make a " + namespace_names(clone_flags) + " namespace (" + failure.call +
         "): " + reason(failure.error);
}

MissingPower missing_power_to_map_ids(const std::string& map) {
  // The child makes the namespace and says how that went, then waits until
  // the maps are written: its end of `done` closes when the test's does.
  int made[2];
  int done[2];
  if (::pipe(made) != 0) return "cannot make a pipe: " + reason(errno);
  if (::pipe(done) != 0) {
    const int error = errno;
    ::close(made[0]);
    ::close(made[1]);
    return "cannot make a pipe: " + reason(error);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(made[0]);
    ::close(done[1]);
    const int error = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    if (::write(made[1], &error, sizeof error) == sizeof error) {
      char ignored = 0;
      // Blocks until the parent closes done[1], after it has written the maps.
      while (::read(done[0], &ignored, 1) < 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  // Saved at once: the closes below may change errno before a failed fork is reported.
  const int fork_error = errno;
  ::close(made[1]);
  ::close(done[0]);
  MissingPower missing;
  int error = fork_error;
  // error holds fork's errno when fork failed, otherwise the child's unshare result.
  if (child < 0 || ::read(made[0], &error, sizeof error) != sizeof error || error != 0) {
    missing = "cannot make a user namespace (unshare): " + reason(error);
  } else {
    for (const char* file : {"uid_map", "gid_map"}) {
      const std::string path = "/proc/" + std::to_string(child) + "/" + file;
      const int opened = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      // The kernel takes each map in a single write, so the whole text must go in one call.
      const bool written = opened >= 0 && ::write(opened, map.data(), map.size()) == static_cast<ssize_t>(map.size());
      const int write_error = errno;
      if (opened >= 0) ::close(opened);
      if (!written) {
        missing = "cannot map ids " + one_line(map) + " in a user namespace (" + file + "): " + reason(write_error);
        break;
      }
    }
  }
  ::close(made[0]);
  ::close(done[1]);
  // Reaped only after done[1] is closed, since the child waits for that.
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return missing;
}

MissingPower out_of_reach_for(uid_t user, const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  // Names are built before the fork so the child allocates nothing.
  for (const auto& path : paths) names.push_back(path.string());
  const Failure failure = tried_in_child([&]() -> Failure {
    if (const Failure failed = become(user); failed.error != 0) return failed;
    for (std::size_t index = 0; index < names.size(); ++index) {
      // access checks with the real ids, which become set along with the effective ones.
      if (::access(names[index].c_str(), X_OK) != 0) return {"access", errno, index};
    }
    return {};
  });
  if (failure.error == 0) return std::nullopt;
  // A failure from become keeps its own call name, so anything but access means the user could not
  // be become.
  if (std::string_view(failure.call) != "access") return becoming(user, failure);
  return "user " + std::to_string(user) + " cannot reach \"" + names[failure.index] + "\": " + reason(failure.error);
}

}  // namespace qor_testing
