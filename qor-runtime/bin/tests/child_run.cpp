/*
 * Forks and runs the piece in the child, which sends its returned string back through a pipe. The
 * parent reads the pipe to its end, then reaps the child.
 */
#include "child_run.hpp"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_host_e2e::testing {

ChildRun run_in_child(const std::function<std::string()>& piece) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"cannot make a pipe", -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string said = piece();
    for (std::size_t done = 0; done < said.size();) {
      const ssize_t count = ::write(pipe_ends[1], said.data() + done, said.size() - done);
      if (count <= 0) ::_exit(2);
      done += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) run.said.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  // The child is reaped only after the pipe drains, so a child blocked writing into a full pipe
  // can still finish.
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace qor_host_e2e::testing
