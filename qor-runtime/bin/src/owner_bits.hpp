// What the program makes for itself (its directories, the tools' outputs in
// its work directory) must stay usable by it under any umask: 0477 would
// leave a directory it cannot read and objects it cannot read back. While an
// OwnerBitsKept lives, the umask takes none of the owner's own bits; the
// group's and others' bits follow the user's umask as before. The program
// runs one thread, so the process-wide umask is its alone.
#pragma once

#include <sys/stat.h>

namespace qor_host_e2e {

class OwnerBitsKept {
 public:
  OwnerBitsKept() : previous_(::umask(0)) { ::umask(previous_ & ~S_IRWXU); }
  ~OwnerBitsKept() { ::umask(previous_); }
  OwnerBitsKept(const OwnerBitsKept&) = delete;
  OwnerBitsKept& operator=(const OwnerBitsKept&) = delete;

 private:
  mode_t previous_;
};

}  // namespace qor_host_e2e
