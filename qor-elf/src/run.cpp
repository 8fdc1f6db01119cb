// run: one SDK tool as a child process. The tool gets a clean signal mask and
// default signal handling whatever the caller has blocked, its standard
// output goes to a freshly created file when the command names one, and its
// exit is judged from the wait status.
#include <qor/elf/toolchain.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qor_elf {
namespace {

std::unexpected<ElfError> system_error(int code) {
  return std::unexpected(ElfError(std::error_code(code, std::system_category())));
}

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

}  // namespace

ElfResult<void> run(const Command& command, std::string_view name) {
  SpawnSetup setup;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (command.standard_output) {
    setup.output = open(command.standard_output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (setup.output < 0) return system_error(errno);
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
    return system_error(failed);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_description(status))));
}

}  // namespace qor_elf
