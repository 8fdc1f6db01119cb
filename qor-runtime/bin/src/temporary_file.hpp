// The file a replacement is written into before it takes the target's name.
// Nobody else can open it before it holds its final mode: it is unnamed
// (O_TMPFILE) where the file system and the kernel let it be linked in later;
// where not, it has a short random hidden name and mode 0600 from its first
// instant.
#pragma once

#include <qor/host_e2e/file_descriptor.hpp>

#include <expected>
#include <signal.h>
#include <string>
#include <sys/types.h>

namespace qor_host_e2e {

// How an unnamed file is given a name.
enum class LinkWay { EmptyPath, ProcessDescriptorName };

struct TemporaryFile {
  FileDescriptor file;
  // Empty while the file is unnamed.
  std::string name;
  LinkWay link_way = LinkWay::EmptyPath;

  bool unnamed() const { return name.empty(); }
};

// An unnamed file made with mode 0666 less the umask, as a new file gets it,
// or a named one of mode 0600. Fails with the system's error code.
std::expected<TemporaryFile, int> create_temporary(int directory);

// Links an unnamed file in under the name, which it never replaces (EEXIST).
// Returns 0 or the system's error code.
int link_temporary(const TemporaryFile& temporary, int directory, const char* name);

// Links an unnamed file in under a short random hidden name, so that any name
// the target may have still leaves room for it. Returns 0 or the system's
// error code.
int name_temporary(TemporaryFile& temporary, int directory);

// 0666 less the umask: the mode a new file gets.
mode_t new_file_mode();

// Holds off every signal that ends the process by default and can come from
// outside (a terminal, a supervisor, a timer, a limit, kill) while a named
// file of the writer's stands beside the target; one that came meanwhile ends
// the run once the file is renamed or removed. Faults the program raises
// itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) still end
// it at once.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qor_host_e2e
