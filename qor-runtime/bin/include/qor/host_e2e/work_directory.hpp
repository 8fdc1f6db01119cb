// The run's work directory, where the device sources are compiled. The
// system temporary directory is shared with other users, so the run makes
// its directory itself and uses one that already stands there only when
// nobody else can have put it there or can write into it. Runs in other pid
// namespaces that share the temporary directory get the same name, so a run
// holds its directory locked for as long as it lives.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/host_e2e/file_descriptor.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>

namespace qor_host_e2e {

// A work directory this run holds: the lock goes with the object, so it
// lasts past the directory's removal until the run ends.
class WorkDirectory {
 public:
  // `lock` is the directory, open and locked; `parent` the temporary
  // directory that holds it under `name`.
  WorkDirectory(std::filesystem::path path, FileDescriptor parent, std::string name, FileDescriptor lock)
      : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)), lock_(std::move(lock)) {}

  // The path the user knows the directory by, for messages only.
  const std::filesystem::path& path() const { return path_; }
  // The directory itself, held open: whatever the run does in it goes
  // through this, as a rename above it may send its path elsewhere.
  int descriptor() const { return lock_.get(); }

  // Empties the directory this run holds, through its descriptor, and removes
  // its name while the name still stands for it: whatever was put there in
  // its stead (another run's directory, a link) is left alone. A failure to
  // remove is ignored; the lock stays held.
  void remove() const;

 private:
  std::filesystem::path path_;
  FileDescriptor parent_;
  std::string name_;
  FileDescriptor lock_;
};

// <temporary>/qor-stack-host-e2e-<pid>, in the temporary directory reached as
// open_temporary_directory says, created with mode 0700 and locked
// (flock). A path of that name that already exists is used only when it is a
// directory (not a symlink to one) owned by this user and writable by nobody
// else, and when no live run holds it; otherwise the run stops with a
// message naming it: one of another user's sends the user to a TMPDIR of
// their own, one of the user's own asks them to remove it. A directory that
// a finishing run removed between this run's look and its lock is left for a
// new one.
Outcome<WorkDirectory> claim_work_directory(const std::filesystem::path& temporary, pid_t pid);

}  // namespace qor_host_e2e
