// Installs logging twice from the environment and emits one event per level,
// so tests can see what the set-up prints.
#include <qor/log.hpp>
#include <qor/runtime/tracing.hpp>

int main() {
  qor_runtime::init_tracing();
  qor_runtime::init_tracing();
  QOR_LOG_DEBUG("qor_runtime", "runner summary", {"states", qor_log::Display{"3=1472"}});
  QOR_LOG_INFO("qor_runtime", "packaged", {"tiles", 1472u}, {"target", "qor21"});
  QOR_LOG_TRACE("qor_exchange", "row built", {"tile", 2});
  return 0;
}
