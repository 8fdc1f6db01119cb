// A process that makes namespaces of its own, sets them up (mounts a kernel
// file system, binds a kernel file onto a name) and waits until it is let go,
// so that a tool started afterwards can join them. A new user namespace maps
// the test's own user to root, as `unshare -r` does, so any user who may make
// one can run the test. The holder also watches one file there for being
// opened for writing: it adds the watch from inside, where it may read what
// it mounted, to an inotify instance the test keeps.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qor_testing {

// The call the kernel refused and its reason ("mount: Operation not
// permitted"), from errno.
std::string kernel_refusal(const std::string& call);

class NamespaceHolder {
 public:
  // `namespaces` are CLONE_NEW* flags. `set_up` runs in the new namespaces
  // and returns "" once done, or kernel_refusal(...). `watched` is a path as
  // the new namespaces see it.
  NamespaceHolder(int namespaces, const std::function<std::string()>& set_up, const std::filesystem::path& watched);
  ~NamespaceHolder();
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  // What failed that is the test's own doing (a pipe, the watch), or "": the test fails.
  const std::string& failure() const { return failure_; }
  // What the kernel would not let the holder make, or "": the test is skipped.
  const std::string& refusal() const { return refusal_; }

  pid_t pid() const { return pid_; }
  int namespaces() const { return namespaces_; }

  // In a tool's process, before it starts: joins the holder's namespaces,
  // the user namespace first; exits 125 when it cannot.
  void enter() const;

  // Whether the watched file was opened for writing and closed, or written, so far.
  bool written() const;

 private:
  int namespaces_;
  int writes_;  // the inotify instance
  pid_t pid_ = -1;
  int release_ = -1;  // closing it lets the holder go
  std::string failure_;
  std::string refusal_;
};

}  // namespace qor_testing
