// One run of the end-to-end host transfer test, from the logging set-up to
// the report line and the removal of the work directory.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <string_view>

namespace qor_host_e2e {

// The step the run is in, kept outside the run so that a failure that no
// step returns (the process running out of memory) can still be named.
struct RunProgress {
  std::string_view step = "starting";
};

// Runs every step once, prints the report line on success and removes the
// work directory; the first failure ends the run and leaves it in place.
Outcome<void> run_host_transfer_test(RunProgress& progress);

}  // namespace qor_host_e2e
