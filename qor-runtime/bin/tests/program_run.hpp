// Runs a program as a child process with exactly the given environment and
// collects its exit status and both output streams, as a user at a shell
// would see them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qor_host_e2e::testing {

struct ProgramRun {
  pid_t pid = 0;
  // The exit status, or 128 plus the signal number when a signal ended it.
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

// The child starts in `scratch`, where its standard output and error go
// through files, so a chatty child can never block on a full pipe; the test's
// own directory (in the build tree, whose path may be long) means nothing to
// it. Standard input comes from `input` when given,
// else from /dev/null. With `output`, a descriptor the caller keeps, standard
// output goes there instead and ProgramRun::standard_output stays empty.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment, const std::filesystem::path& scratch,
                       const std::optional<std::filesystem::path>& input = std::nullopt,
                       std::optional<int> output = std::nullopt);

}  // namespace qor_host_e2e::testing
