// run: one SDK tool as a child process. The tool gets a clean signal mask and
// default signal handling whatever the caller has blocked, it starts in the
// directory the command holds, its standard output goes to the file the
// command names (see tool_output.cpp for how that file is opened safely), and
// its exit is judged from the wait status.
#include <qor/elf/toolchain.hpp>

#include "system_error.hpp"
#include "tool_output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

extern char** environ;

namespace qor_elf {
namespace {

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_description(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal_number);
    if (const char* abbreviation = sigabbrev_np(signal_number)) text += fmt::format(" (SIG{})", abbreviation);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// Owns the spawn attributes and file actions, and the output descriptor.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int output = -1;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    if (output >= 0) close(output);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

ElfResult<void> spawn_and_wait(const Command& command, std::string_view name) {
  SpawnSetup setup;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (command.working_directory) {
    if (int failed = posix_spawn_file_actions_addfchdir_np(&setup.actions, *command.working_directory)) {
      return system_error(failed);
    }
  }
  for (const int inherited : command.inherited_descriptors) {
    // A descriptor duplicated onto its own number loses close-on-exec.
    if (int failed = posix_spawn_file_actions_adddup2(&setup.actions, inherited, inherited)) {
      return system_error(failed);
    }
  }
  if (command.standard_output) {
    auto output = open_tool_output(command.working_directory.value_or(AT_FDCWD), *command.standard_output);
    if (!output) return std::unexpected(output.error());
    setup.output = *output;
    if (int failed = posix_spawn_file_actions_adddup2(&setup.actions, setup.output, STDOUT_FILENO)) {
      return system_error(failed);
    }
  }

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  if (int failed = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)) {
    const auto& named = command.named_program.empty() ? command.program : command.named_program;
    return system_error(failed, {fmt::format("starting {}", name), named.native()});
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_description(status))));
}

}  // namespace

ElfResult<void> run(const Command& command, std::string_view name) {
  // Running out of memory while preparing the child is a failure to start
  // it, as posix_spawn itself reports one.
  try {
    return spawn_and_wait(command, name);
  } catch (const std::bad_alloc&) {
    return system_error(ENOMEM);
  }
}

}  // namespace qor_elf
