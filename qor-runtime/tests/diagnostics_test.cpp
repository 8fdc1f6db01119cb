// Run diagnostics read from the simulated device: state counts and samples,
// program counters and milestone words of the first eight tiles, binding
// words, failed reads written into the text, and the order of the reads.
#include "runner_simulator.hpp"

#include <qor/runtime/diagnostics.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

using namespace runner_test;
using qor_runtime::host_source_summary;
using qor_runtime::supervisor_state_summary;

TEST(SupervisorStateSummary, CountsEveryTileAndSamplesTheFirstEightOfEachState) {
  qor_package::Application package;
  add_tile(package, 30, halt);
  add_tile(package, 20, complete);
  add_tile(package, 21, complete);
  for (std::uint32_t tile = 0; tile < 12; ++tile) add_tile(package, tile, stall);
  fill_batch(package, 100);
  qor_driver::Device device = reset_device();
  load(device, package);

  EXPECT_EQ(supervisor_state_summary(device, package),
            "0=0 [], 1=12 [0, 1, 2, 3, 4, 5, 6, 7], 2=1 [30], 3=51 [20, 21, 100, 101, 102, 103, 104, 105], errors=0, "
            "pc=[\"30:0x4c010\", \"20:0x4c010\", \"21:0x4c010\", \"0:0x4c010\", \"1:0x4c010\", \"2:0x4c010\", "
            "\"3:0x4c010\", \"4:0x4c010\"], "
            "milestones=[\"30:0x11e\", \"20:0x114\", \"21:0x115\", \"0:0x100\", \"1:0x101\", \"2:0x102\", "
            "\"3:0x103\", \"4:0x104\"]");
  // The waiting tiles the summary stopped to read were resumed.
  EXPECT_EQ(device.tile_context_state(0, 0).value(), 1u);
}

TEST(SupervisorStateSummary, WritesFailedReadsIntoTheText) {
  // Tile 1500 has a debug block but is not modelled: its supervisor reads
  // inactive and never stops. Tile 6000 lies past the debug window.
  qor_package::Application package;
  add_tile(package, 1500, complete);
  add_tile(package, 6000, complete);
  qor_driver::Device device = reset_device();

  EXPECT_EQ(supervisor_state_summary(device, package),
            "0=1 [1500], 1=0 [], 2=0 [], 3=0 [], errors=1, "
            "pc=[\"1500:error(device timeout: stopping tile context)\", "
            "\"6000:error(invalid device data: configuration offset 0x8dc04)\"], "
            "milestones=[\"1500:error(invalid device data: TDI instruction failed with status 0x3)\", "
            "\"6000:error(invalid device data: configuration offset 0x8dc00)\"]");
}

TEST(SupervisorStateSummary, InactiveTilesAreReadWithoutStoppingAndAnEmptyPackageGivesEmptyLists) {
  qor_package::Application package;
  for (std::uint32_t tile = 0; tile < 3; ++tile) add_tile(package, tile, complete);
  qor_driver::Device device = reset_device();  // nothing loaded: every tile inactive, SRAM zero

  EXPECT_EQ(supervisor_state_summary(device, package),
            "0=3 [0, 1, 2], 1=0 [], 2=0 [], 3=0 [], errors=0, pc=[\"0:0x0\", \"1:0x0\", \"2:0x0\"], "
            "milestones=[\"0:0x0\", \"1:0x0\", \"2:0x0\"]");
  EXPECT_EQ(device.tile_context_state(0, 0).value(), 0u);
  EXPECT_EQ(supervisor_state_summary(device, qor_package::Application{}),
            "0=0 [], 1=0 [], 2=0 [], 3=0 [], errors=0, pc=[], milestones=[]");
}

// The debug window accesses of a summary as the simulator's trace lists
// them: S a context state read, P a program counter read, M a memory word
// read (tile debug block of 64 bytes from 0x30000; register 0 the states,
// register 3 the debug instruction).
std::string debug_accesses(const std::string& trace_path) {
  const std::regex access(R"(^port (read32|write32) \d+ 0x([0-9a-f]+)(?: 0x([0-9a-f]+))? -> .*)");
  std::ifstream trace(trace_path);
  std::string kinds;
  for (std::string line; std::getline(trace, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, access)) continue;
    const std::uint32_t offset = std::stoul(m[2], nullptr, 16);
    if (offset < 0x30000 || offset >= 0x30000 + 64 * 1472) continue;
    const std::uint32_t reg = (offset - 0x30000) % 64 / 4;
    if (m[1] == "read32" && reg == 0) kinds += 'S';
    if (m[1] == "write32" && reg == 3 && m[3] == "41000000") kinds += 'P';
    if (m[1] == "write32" && reg == 3 && m[3] == "1f01000") kinds += 'M';
  }
  return kinds;
}

TEST(SupervisorStateSummary, ReadsEveryStateThenTheProgramCountersThenTheMilestones) {
  qor_package::Application package;
  for (std::uint32_t tile = 0; tile < 4; ++tile) add_tile(package, tile, stall);
  fill_batch(package, 4);

  // The simulator reads its trace setting once per process, so a child that
  // starts afresh builds the summary; the loader touches no debug register.
  const std::string trace_path =
      (std::filesystem::temp_directory_path() / ("qor-diagnostics-trace-" + std::to_string(::getpid()))).string();
  if (std::getenv("QOR_SIMULATOR_TRACE") == nullptr) ::setenv("QOR_SIMULATOR_TRACE", trace_path.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qor_driver::Device device = reset_device();
        load(device, package);
        (void)supervisor_state_summary(device, package);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("QOR_SIMULATOR_TRACE");

  const std::string kinds = debug_accesses(trace_path);
  std::filesystem::remove(trace_path);
  const auto first_pc = kinds.find('P');
  ASSERT_NE(first_pc, std::string::npos) << kinds;
  EXPECT_GE(std::count(kinds.begin(), kinds.begin() + first_pc, 'S'), 64) << kinds;
  EXPECT_LT(kinds.rfind('P'), kinds.find('M')) << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'P'), 8) << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'M'), 8) << kinds;
}

TEST(HostSourceSummary, ShowsTheFirstWordOfEverySliceWithoutTheCompletionBinding) {
  qor_package::Application package;
  add_tile(package, 5, complete, 0x1234);
  add_tile(package, 6, stall);
  fill_batch(package, 200);
  qor_driver::Device device = reset_device();
  load(device, package);

  package.inputs = {binding("input", 5, completion_address)};
  package.outputs = {completion_binding(5), binding("output", 5, completion_address + 4),
                     binding("runtime-completion", 6, completion_address)};
  package.outputs[1].slices.push_back({6, completion_address, 4, 4});
  // Tile 1000 is not loaded: its word is read through an idle worker, which
  // sees the bootloader installed on every tile. Tile 1500 answers no debug
  // instruction.
  package.outputs.push_back(binding("probe", 1000, 0x4C000));
  package.outputs.push_back(binding("unmodelled", 1500, 0x4C000));

  EXPECT_EQ(host_source_summary(device, package),
            "input@5:0x58000=0x00001234, output@5:0x58004=0x00000105, output@6:0x58000=0x00000001, "
            "probe@1000:0x4c000=0x30f13004, "
            "unmodelled@1500:0x4c000=error(invalid device data: TDI instruction failed with status 0x3)");
}

TEST(HostSourceSummary, IsEmptyWhenTheCompletionBindingIsTheOnlyOne) {
  qor_package::Application package;
  add_tile(package, 0, complete);
  package.outputs = {completion_binding(0)};
  qor_driver::Device device = reset_device();
  EXPECT_EQ(host_source_summary(device, package), "");
}

}  // namespace
