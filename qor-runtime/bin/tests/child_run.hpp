// Runs a piece of a test in a child process, for what must not touch the test
// process: calls refused for good, a mount namespace, a signal that ends it.
#pragma once

#include <functional>
#include <string>

namespace qor_host_e2e::testing {

struct ChildRun {
  // What the piece returned; empty where the child ended before it returned.
  std::string said;
  // As waitpid reports it.
  int status = 0;
};

ChildRun run_in_child(const std::function<std::string()>& piece);

}  // namespace qor_host_e2e::testing
