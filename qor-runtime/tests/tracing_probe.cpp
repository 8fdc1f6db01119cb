// Installs logging from the environment, then once more after changing every
// logging variable, and emits one event per level, so tests can see what the
// set-up prints. The DEBUG event's field announces on standard output when it
// is computed.
#include <qor/log.hpp>
#include <qor/runtime/tracing.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string summary() {
  std::fputs("summary computed\n", stdout);
  return "3=1472";
}

}  // namespace

int main() {
  qor_runtime::init_tracing();
  // The second set-up must leave the first in place whatever it would read.
  ::setenv("SPDLOG_LEVEL", "off", 1);
  ::setenv("QOR_LOG_FORMAT", "json", 1);
  ::setenv("NO_COLOR", "1", 1);
  qor_runtime::init_tracing();
  QOR_LOG_DEBUG("qor_runtime", "runner summary", {"states", qor_log::Display{summary()}});
  QOR_LOG_INFO("qor_runtime", "packaged", {"tiles", 1472u}, {"target", "qor21"});
  QOR_LOG_TRACE("qor_exchange", "row built", {"tile", 2});
  return 0;
}
