// The default direct package, built by the packager from the static runtime,
// on the simulated device: the input comes back byte for byte, and a runtime
// built to stop before storing completion fails the completion check with
// diagnostics that show every tile halted there.
#include "graph_builders.hpp"
#include "runner_simulator.hpp"
#include "tile_objects.hpp"

#include <qor/log_capture.hpp>
#include <qor/runtime/package_graph.hpp>
#include <qor/runtime/run_host.hpp>

#include <gtest/gtest.h>

namespace {

using runner_test::Bytes;

Bytes payload() {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i + 3);
  return bytes;
}

// The static runtime compiled with the given trace switches.
Bytes static_runtime(const std::vector<std::string>& switches) {
  using namespace qor_runtime::testing;
  return compile_tile_object("static_runtime", device_source("static_runtime.S"), switches).value_or(Bytes{});
}

qor_package::Application default_direct_package(const std::vector<std::string>& switches) {
  const std::vector<Bytes> objects = {static_runtime(switches)};
  auto package = qor_runtime::package_graph(qor_runtime::testing::default_direct_graph(), objects);
  EXPECT_TRUE(package) << package.error().display();
  return package.value_or(qor_package::Application{});
}

qor_runtime::Result<Bytes> run(const qor_package::Application& package, const Bytes& input) {
  runner_test::use_simulator();
  return qor_runtime::run_host(package, runner_test::bootloader(), runner_test::configuration(),
                               runner_test::device_path, input);
}

TEST(DefaultDirectRun, ReturnsTheInputBytesAndLogsEveryTileCompleted) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  const Bytes input = payload();
  auto output = run(default_direct_package({}), input);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(*output, input);

  std::vector<std::string> summaries;
  for (const auto& event : capture.events()) {
    for (const char* field : {"states", "sources"}) {
      if (const qor_log::Value* value = event.field(field); value != nullptr && event.target == "qor_runtime") {
        summaries.push_back(std::get<qor_log::Display>(*value).text);
      }
    }
  }
  const std::vector<std::string> expected = {
      "0=0 [], 1=0 [], 2=0 [], 3=1472 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
      "pc=[\"0:0x4c074\", \"1:0x4c074\", \"2:0x4c074\", \"3:0x4c074\", \"4:0x4c074\", \"5:0x4c074\", "
      "\"6:0x4c074\", \"7:0x4c074\"], "
      "milestones=[\"0:0x0\", \"1:0x0\", \"2:0x0\", \"3:0x0\", \"4:0x0\", \"5:0x0\", \"6:0x0\", \"7:0x0\"]",
      "input@0:0x53fc0=0x36251403, output@0:0x53fc0=0x36251403"};
  EXPECT_EQ(summaries, expected);
}

// Host page 0 bytes 128 to 191 carry what tile 0 sends back; bytes 192 to
// 255, under a second output slice, are only poisoned (0xA5).
TEST(DefaultDirectRun, OutputBytesThatTwoSlicesCoverKeepTheLaterSlice) {
  const Bytes input = payload();
  const qor_package::HostSlice sent = {0, 128, 0, 64};
  const qor_package::HostSlice poisoned = {0, 192, 32, 32};
  Bytes sent_last = input;
  Bytes poisoned_last = input;
  std::fill(poisoned_last.begin() + 32, poisoned_last.end(), 0xA5);
  const std::vector<std::pair<std::vector<qor_package::HostSlice>, Bytes>> cases = {
      {{sent, poisoned}, poisoned_last}, {{poisoned, sent}, sent_last}};
  for (const auto& [outputs, expected] : cases) {
    qor_package::Application package = default_direct_package({});
    package.host_exchange.calls.at(0).outputs = outputs;
    auto output = run(package, input);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(*output, expected);
  }
}

TEST(DefaultDirectRun, ARuntimeThatStopsBeforeStoringCompletionFailsWithItsDiagnostics) {
  const auto package = default_direct_package({"-DQOR_STACK_TRACE_MILESTONES", "-DQOR_STACK_TRAP_AFTER_RECEIVE"});
  auto output = run(package, payload());
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().is_message());
  // Every tile halted on the trap's stop word, after the milestone of its
  // completion routine; the buffer holds the input it received.
  EXPECT_EQ(output.error().display(),
            "host graph did not complete; supervisor states: 0=0 [], 1=0 [], 2=1472 [0, 1, 2, 3, 4, 5, 6, 7], 3=0 [], "
            "errors=0, pc=[\"0:0x4c088\", \"1:0x4c088\", \"2:0x4c088\", \"3:0x4c088\", \"4:0x4c088\", "
            "\"5:0x4c088\", \"6:0x4c088\", \"7:0x4c088\"], "
            "milestones=[\"0:0x20000\", \"1:0x20000\", \"2:0x20000\", \"3:0x20000\", \"4:0x20000\", "
            "\"5:0x20000\", \"6:0x20000\", \"7:0x20000\"]; "
            "device outputs: input@0:0x53fc0=0x36251403, output@0:0x53fc0=0x36251403");
}

}  // namespace
