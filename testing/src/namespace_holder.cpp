/*
 * Keeps a child process alive inside new user, mount or UTS namespaces so that other processes of
 * the test can join them. The constructor forks the holder, which unshares, maps root to the
 * test's effective user and group, makes its mounts private, runs set_up and watches one path
 * through an inotify instance made before the fork and so shared with the parent. The holder then
 * reports over one pipe and blocks until the other closes. The parent sorts the report into
 * failure_ (the test's own doing, or no holder), refusal_ (the kernel's words) or neither. enter()
 * joins the holder's namespaces, written() reads pending events without blocking, and the
 * destructor releases and reaps the holder.
 */
#include <qor/testing/namespace_holder.hpp>
#include <qor/testing/powers.hpp>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace qor_testing {
namespace {

// Starts the holder's answer when the test's own doing failed, not the kernel.
constexpr std::string_view broken = "broken: ";
// The holder's whole answer when everything worked; any other answer without the broken prefix is
// a kernel refusal and lands in refusal_.
constexpr std::string_view ready = "ready";

// Only these kinds can be entered. User comes first so that, when joining, the powers it gives are
// held before the others are joined.
const std::pair<int, const char*> namespace_files[] = {
    {CLONE_NEWUSER, "user"}, {CLONE_NEWNS, "mnt"}, {CLONE_NEWUTS, "uts"}};

// Runs in the holder; an empty result means success, any other text is what went wrong.
std::string in_new_namespaces(int namespaces, const std::string& user_map, const std::string& group_map,
                              const std::function<std::string()>& set_up) {
  if (::unshare(namespaces) != 0) {
    return kernel_refusal("making a " + namespace_names(namespaces) + " namespace (unshare)");
  }
  if ((namespaces & CLONE_NEWUSER) != 0) {
    // The kernel takes gid_map from a process without powers only after setgroups reads "deny", so
    // that file must be written first.
    for (const auto& [file, text] : {std::pair<const char*, std::string>{"/proc/self/setgroups", "deny"},
                                     {"/proc/self/uid_map", user_map},
                                     {"/proc/self/gid_map", group_map}}) {
      const int map = ::open(file, O_WRONLY | O_CLOEXEC);
      // A partial write counts as written.
      const bool written = map >= 0 && ::write(map, text.data(), text.size()) > 0;
      // The refusal is built before close so errno is still that of open or write.
      const std::string refusal = written ? "" : kernel_refusal(std::string("writing ") + file);
      if (map >= 0) ::close(map);
      if (!written) return refusal;
    }
  }
  // nothing mounted here reaches the machine's own mount namespace
  if ((namespaces & CLONE_NEWNS) != 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kernel_refusal("making the mounts private");
  }
  // set_up's answer passes through as is, so set_up may start it with broken to mark its own
  // failure.
  return set_up();
}

}  // namespace

// Reads errno when called, so it must come before any other call that may change it, e.g.
// "unshare: Operation not permitted".
std::string kernel_refusal(const std::string& call) { return call + ": " + std::strerror(errno); }

NamespaceHolder::NamespaceHolder(int namespaces, const std::function<std::string()>& set_up,
                                 const std::filesystem::path& watched)
    : namespaces_(namespaces), writes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  int answer[2];
  int release[2];
  if (writes_ < 0 || ::pipe2(answer, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    failure_ = kernel_refusal("making an inotify instance and pipes");
    return;
  }
  // For effective user 1000 this is "0 1000 1": root inside stands for the test's user and no one
  // else is mapped.
  const std::string user_map = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string group_map = "0 " + std::to_string(::getegid()) + " 1";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(answer[0]);
    ::close(release[1]);
    std::string said = in_new_namespaces(namespaces, user_map, group_map, set_up);
    if (said.empty() && ::inotify_add_watch(writes_, watched.c_str(), IN_CLOSE_WRITE | IN_MODIFY) < 0) {
      said = std::string(broken) + kernel_refusal("watching " + watched.string());
    }
    if (said.empty()) said = ready;
    if (::write(answer[1], said.data(), said.size()) < 0) ::_exit(1);
    ::close(answer[1]);
    char byte = 0;
    // The holder closed its own write end above, so this ends at end of file once the parent
    // closes release_.
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  ::close(release[0]);
  release_ = release[1];
  char text[512] = {};
  // If fork failed nothing is read, the answer stays empty and is reported as a holder that did
  // not start.
  const ssize_t got = pid_ > 0 ? ::read(answer[0], text, sizeof text - 1) : -1;
  ::close(answer[0]);
  const std::string said(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (said.empty()) {
    failure_ = "the namespaces' holder did not start";
  } else if (said.starts_with(broken)) {
    failure_ = said.substr(broken.size());
  } else if (said != ready) {
    refusal_ = said;
  }
}

// release_ is closed before waitpid; otherwise the holder would never leave its read loop and the
// wait would not return.
NamespaceHolder::~NamespaceHolder() {
  if (writes_ >= 0) ::close(writes_);
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// All are opened before any is joined: a process that is not dumpable (one
// that gained its powers when it started) may open them only from the user
// namespace it started in.
void NamespaceHolder::enter() const {
  int opened[std::size(namespace_files)];
  for (std::size_t i = 0; i < std::size(namespace_files); ++i) {
    opened[i] = -1;
    if ((namespaces_ & namespace_files[i].first) == 0) continue;
    const std::string path = "/proc/" + std::to_string(pid_) + "/ns/" + namespace_files[i].second;
    opened[i] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Failure ends the process with 125 rather than returning, so enter() belongs in a child.
    if (opened[i] < 0) ::_exit(125);
  }
  for (std::size_t i = 0; i < std::size(namespace_files); ++i) {
    if (opened[i] >= 0 && ::setns(opened[i], namespace_files[i].first) != 0) ::_exit(125);
  }
}

bool NamespaceHolder::written() const {
  // Room for one event with the longest name; a read with nothing pending fails at once, giving
  // false.
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  return ::read(writes_, events, sizeof events) > 0;
}

}  // namespace qor_testing
