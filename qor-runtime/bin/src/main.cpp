// qor-host-e2e: the end-to-end host transfer test. It reads no arguments;
// every setting comes from the environment. Exit status 0 after the report
// line, 101 after any failure, with the failure on standard error.
#include "run.hpp"

#include <exception>
#include <iostream>

int main() {
  constexpr int failed = 101;
  try {
    const auto outcome = qor_host_e2e::run_host_transfer_test();
    if (outcome) return 0;
    std::cout.flush();
    std::cerr << "qor-host-e2e: " << outcome.error().message << '\n';
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "qor-host-e2e: unexpected failure: " << error.what() << '\n';
  }
  return failed;
}
