// The host runner on the simulated device with hand-built packages whose
// tiles stop in the completion trap at once: output assembly, the refusal
// before anything is opened, the failure messages with their diagnostics and
// the DEBUG summaries after a successful run.
#include "runner_simulator.hpp"

#include <qor/log_capture.hpp>
#include <qor/runtime/run_host.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

using namespace runner_test;
using qor_package::HostCall;
using qor_runtime::run_host;

// Host memory: data page 0, command page 1.
qor_package::HostExchange protocol(std::vector<HostCall> calls) {
  qor_package::HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.command_page = 1;
  exchange.pages = {{0, 4096}, {1, 4096}};
  exchange.attach_order = {1, 0};
  exchange.calls = std::move(calls);
  return exchange;
}

// Calls with no phases: the session copies the inputs in, poisons the
// outputs with 0xA5 and hands them straight back.
HostCall call(std::string name, std::vector<qor_package::HostSlice> inputs,
              std::vector<qor_package::HostSlice> outputs) {
  return {std::move(name), 0, 0, std::move(inputs), std::move(outputs)};
}

// 64 tiles in the completion trap, tile 0's completion word holding
// `completion`, an input binding on tile 1's milestone word.
qor_package::Application trapped_package(std::vector<HostCall> calls, std::uint32_t completion = 1) {
  qor_package::Application package;
  add_tile(package, 0, complete, completion);
  fill_batch(package, 1);
  package.inputs = {binding("input", 1, completion_address + 4)};
  package.outputs = {completion_binding(0)};
  package.host_exchange = protocol(std::move(calls));
  return package;
}

const HostCall graph = call("graph", {{0, 64, 0, 16}}, {{0, 128, 0, 16}});

qor_runtime::Result<Bytes> run(const qor_package::Application& package, const Bytes& input) {
  use_simulator();
  return run_host(package, bootloader(), configuration(), device_path, input);
}

// Runs run_host on a thread of its own whose signals start unblocked, so
// that earlier runs in this process leave no mask behind; tells whether
// SIGUSR1 is blocked afterwards.
bool run_blocks_signals(const qor_package::Application& package, std::string_view path,
                        std::optional<qor_runtime::Result<Bytes>>& result) {
  bool blocked = false;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    result = run_host(package, bootloader(), configuration(), path, {});
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGUSR1) == 1;
  }).join();
  return blocked;
}

TEST(RunHost, RefusesAPackageWithoutHostCallsBeforeBlockingSignalsOrOpeningTheDevice) {
  use_simulator();
  std::optional<qor_runtime::Result<Bytes>> result;
  EXPECT_FALSE(run_blocks_signals(qor_package::Application{}, "", result));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().debug(), "\"application has no generated host graph call\"");
}

TEST(RunHost, LeavesSignalsBlockedAfterAFailedRun) {
  use_simulator();
  std::optional<qor_runtime::Result<Bytes>> result;
  EXPECT_TRUE(run_blocks_signals(trapped_package({graph}), "", result));  // the simulator opens no empty path
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().as<qor_driver::DriverError>(), nullptr);
}

struct OutputCase {
  const char* name;
  std::vector<HostCall> calls;
  std::size_t input_size;
  Bytes expected;
};

TEST(RunHost, GathersEveryCallsOutputSlicesAtTheirFileOffsets) {
  auto poison = [](std::size_t n) { return Bytes(n, 0xA5); };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<OutputCase> cases = {
      {"one call, input longer than its range", {graph}, 40, poison(16)},
      {"gap between slices reads zero, later call without inputs",
       {call("first", {{0, 64, 0, 16}}, {{0, 128, 0, 8}, {0, 192, 16, 8}}), call("second", {}, {{0, 256, 24, 8}})},
       16,
       concat({poison(8), Bytes(8, 0), poison(16)})},
      {"no output slices", {call("first", {{0, 64, 0, 16}}, {}), call("second", {}, {})}, 16, {}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = run(trapped_package(c.calls), Bytes(c.input_size, 0x3C));
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(*output, c.expected);
  }
}

// The states and sources every trapped package shows once loaded.
const std::string trapped_states =
    "0=0 [], 1=0 [], 2=0 [], 3=64 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
    "pc=[\"0:0x4c010\", \"1:0x4c010\", \"2:0x4c010\", \"3:0x4c010\", \"4:0x4c010\", \"5:0x4c010\", "
    "\"6:0x4c010\", \"7:0x4c010\"], "
    "milestones=[\"0:0x100\", \"1:0x101\", \"2:0x102\", \"3:0x103\", \"4:0x104\", \"5:0x105\", "
    "\"6:0x106\", \"7:0x107\"]";
const std::string trapped_sources = "input@1:0x58004=0x00000101";

struct FailureCase {
  const char* name;
  qor_package::Application package;
  std::size_t input_size;
  std::string message;
};

qor_package::Application with_attach_order(qor_package::Application package, std::vector<std::uint32_t> order) {
  package.host_exchange.attach_order = std::move(order);
  return package;
}

qor_package::Application without_completion_binding(qor_package::Application package) {
  package.outputs.clear();
  return package;
}

TEST(RunHost, FailuresEndTheRunWithTheirMessages) {
  const std::vector<FailureCase> cases = {
      {"a page attached twice at session start",
       with_attach_order(trapped_package({graph}), {1, 1}),
       16,
       "generated host startup rendezvous: attach host buffer: Device or resource busy (os error 16); "
       "supervisor states: " + trapped_states + "; device outputs: " + trapped_sources},
      // The session finds a call by name, so a second call named like the
      // first is run with the first one's slices.
      {"a host call the session refuses",
       trapped_package({graph, call("graph", {}, {})}),
       16,
       "generated host call graph: invalid device data: graph expects 16 bytes; "
       "supervisor states: " + trapped_states + "; device outputs: " + trapped_sources},
      {"input shorter than the second call's range",
       trapped_package({graph, call("wide", {{0, 64, 0, 32}}, {})}),
       20,
       "host input is shorter than generated call range"},
      {"no completion binding", without_completion_binding(trapped_package({graph})), 16,
       "application has no runtime completion binding"},
      {"trap reached before storing completion", trapped_package({graph}, 0), 16,
       "host graph reached its completion trap before storing completion"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = run(c.package, Bytes(c.input_size, 0x3C));
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().is_message());
    EXPECT_EQ(output.error().display(), c.message);
  }
}

// Validation leaves file offsets open: an output slice far past anything the
// host pages hold must end the run with an error, not size its output.
TEST(RunHost, OutputSliceFarBeyondThePagesIsAnError) {
  const auto far = trapped_package({call("graph", {{0, 64, 0, 16}}, {{0, 128, std::uint64_t{1} << 40, 16}})});
  auto output = run(far, Bytes(16, 0));
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().display().starts_with(
      "generated host call graph: invalid device data: host call graph output of 1099511627792 bytes exceeds the "
      "host page arena of 8192 bytes; "))
      << output.error().display();
}

TEST(RunHost, PassesDriverErrorsThrough) {
  qor_package::Application package = trapped_package({graph});
  package.device_config_writes = {{0x80000, 1}};  // past the configuration window
  auto output = run(package, Bytes(16, 0));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().debug(), "Invalid(\"configuration offset 0x80000\")");

  auto unconfigured = run_host(trapped_package({graph}), bootloader(), Bytes{1, 2, 3}, device_path, Bytes(16, 0));
  ASSERT_FALSE(unconfigured);
  EXPECT_NE(unconfigured.error().as<qor_driver::DriverError>(), nullptr);
}

TEST(RunHost, LogsBothSummariesAfterASuccessfulRunStatesFirst) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  ASSERT_TRUE(run(trapped_package({graph}), Bytes(16, 0)));

  std::vector<std::pair<std::string, std::string>> summaries;
  for (const auto& event : capture.events()) {
    if (event.target != "qor_runtime") continue;
    EXPECT_EQ(event.level, qor_log::Level::debug);
    for (const char* field : {"states", "sources"}) {
      if (const qor_log::Value* value = event.field(field)) {
        summaries.emplace_back(event.message, std::get<qor_log::Display>(*value).text);
      }
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host exchange supervisor states", trapped_states}, {"host exchange device sources", trapped_sources}};
  EXPECT_EQ(summaries, expected);
}

}  // namespace
