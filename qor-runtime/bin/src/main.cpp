// qor-host-e2e: the end-to-end host transfer test. It reads no arguments;
// every setting comes from the environment. Exit status 0 after the report
// line, 101 after any failure, with the failure on standard error.
#include "run.hpp"

#include <qor/host_e2e/descriptors_at_start.hpp>
#include <qor/host_e2e/failure.hpp>
#include <qor/text.hpp>

#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>

namespace {

int report_failure(const std::string& message) {
  constexpr int failed = 101;
  std::cout.flush();
  std::cerr << "qor-host-e2e: " << message << '\n';
  return failed;
}

}  // namespace

int main() {
  // A reader that goes away (a closed pipe, a FIFO's reader that stops) or a
  // file-size limit below an output must end the run with its message (EPIPE,
  // EFBIG), not kill it silently. The SDK tools the run starts get default
  // signal actions back.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  qor_host_e2e::RunProgress progress;
  try {
    qor_host_e2e::take_descriptors_at_start();
    const auto outcome = qor_host_e2e::run_host_transfer_test(progress);
    if (outcome) return 0;
    return report_failure(outcome.error().message);
  } catch (const std::bad_alloc&) {
    return report_failure(fmt::format("out of memory while {}", progress.step));
  } catch (const std::exception& error) {
    return report_failure(fmt::format("unexpected failure while {}: {}", progress.step,
                                      qor_text::shown(error.what())));
  }
}
