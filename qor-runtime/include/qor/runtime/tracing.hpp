// Logging set-up: installs the one process-wide subscriber that filters the
// libraries' events and prints them as lines on standard output.
#pragma once

namespace qor_runtime {

// Reads SPDLOG_LEVEL (the filter; unset, not UTF-8 or malformed: "info"; set
// but empty: nothing is printed), QOR_LOG_FORMAT ("json" selects JSON lines)
// and NO_COLOR (a non-empty value turns colour off). A second call changes
// nothing. Never fails.
void init_tracing();

}  // namespace qor_runtime
