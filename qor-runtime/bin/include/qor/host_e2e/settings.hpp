// The test program's settings, all read from the environment. A switch counts
// when its variable is present, whatever its value; a number or list that is
// absent or not valid UTF-8 takes its default, and a malformed one stops the
// run with the setting's message and the parse error.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor_host_e2e {

// Each present switch adds "-D" and its name when the static runtime is
// compiled, in this order.
inline constexpr std::array<const char*, 2> trace_switches = {"QOR_STACK_TRACE_MILESTONES",
                                                              "QOR_STACK_TRAP_AFTER_RECEIVE"};

// The variable's text; "{name} is required" when it is absent or not UTF-8.
Outcome<std::string> required_env(const char* name);

// QOR_HOST_TEST_ADDRESS: none when absent or not UTF-8.
Outcome<std::optional<std::uint32_t>> host_test_address();

// "-DQOR_STACK_TRACE_MILESTONES" and the like, one per present trace switch.
std::vector<std::string> trace_flags();
bool any_trace_switch();

struct TestSettings {
  std::uint32_t bytes = 64;
  bool exchange = false;
  bool remote_d2h = false;
  std::uint32_t outputs = 1;
  std::optional<std::vector<std::uint16_t>> tiles;
  bool d2h_only = false;
  bool initialized_exchange = false;
  bool compute_relay = false;
  std::uint16_t tile = 0;

  friend bool operator==(const TestSettings&, const TestSettings&) = default;
};

// Reads the test settings in their fixed order and applies the checks that
// need no mode: a nonzero output count, and one output slice for the
// exchange and remote read-back tests.
Outcome<TestSettings> read_test_settings();

// The number of payload bytes: bytes times the number of listed tiles, or
// times the output count; a product past 32 bits stops the run.
Outcome<std::uint32_t> payload_length(const TestSettings& settings);

// Whether the report line says exchange=PASS.
bool reports_exchange(const TestSettings& settings);

}  // namespace qor_host_e2e
