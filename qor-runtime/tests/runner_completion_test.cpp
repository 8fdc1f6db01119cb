// The completion check on packages loaded straight onto the simulated device:
// the supervisor state poll, the completion word and the binding lookup.
#include "runner_simulator.hpp"

#include <qor/runtime/run_host.hpp>

#include <gtest/gtest.h>

namespace {

using namespace runner_test;
using qor_runtime::completion_reached;
using qor_runtime::verify_runtime_completion;

// The package holds tiles 0, 1 and 2 plus trapped tiles 100 to 160, so tile 3 is not loaded and
// stays as reset left it, which counts as not reached.
TEST(CompletionReached, OnlyTheCompletionTrapCounts) {
  qor_package::Application package;
  add_tile(package, 0, complete);
  add_tile(package, 1, halt);
  add_tile(package, 2, stall);
  fill_batch(package, 100);
  qor_driver::Device device = reset_device();
  load(device, package);

  const std::vector<std::pair<std::uint16_t, bool>> cases = {{0, true}, {1, false}, {2, false}, {3, false}};
  for (auto [tile, reached] : cases) {
    SCOPED_TRACE(tile);
    auto result = completion_reached(device, tile);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, reached);
  }
  // A tile past the debug window cannot be read at all.
  auto beyond = completion_reached(device, 6000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().debug(), "Invalid(\"configuration offset 0x8dc00\")");
}

// fill_batch from 0 gives 64 tiles, all in the completion trap. The outputs are set only after
// loading, so each case changes just the lookup, not the device.
TEST(VerifyRuntimeCompletion, LooksAtTheFirstCompletionBindingOnly) {
  qor_package::Application package;
  fill_batch(package, 0);
  qor_driver::Device device = reset_device();
  load(device, package);

  package.outputs = {completion_binding(0)};
  EXPECT_TRUE(verify_runtime_completion(device, package));

  package.outputs = {{"runtime-completion", "u32", {1}, {}}, completion_binding(0)};
  auto first_has_no_slices = verify_runtime_completion(device, package);
  ASSERT_FALSE(first_has_no_slices);
  EXPECT_EQ(first_has_no_slices.error().display(), "application has no runtime completion binding");
}

// Tile 0 stops in state 2, never in the trap, so the poll times out.
TEST(VerifyRuntimeCompletion, GivesUpAfterASecondWithBothDiagnostics) {
  qor_package::Application package;
  add_tile(package, 0, halt);
  fill_batch(package, 1);
  package.outputs = {completion_binding(0), binding("output", 1, completion_address)};
  qor_driver::Device device = reset_device();
  load(device, package);

  auto result = verify_runtime_completion(device, package);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_message());
  // The "2=1 [0]" entry is tile 0 in state 2. The output binding reads tile 1's completion word,
  // which add_tile set to 1.
  EXPECT_EQ(result.error().display(),
            "host graph did not complete; supervisor states: 0=0 [], 1=0 [], 2=1 [0], "
            "3=63 [1, 2, 3, 4, 5, 6, 7, 8], errors=0, "
            "pc=[\"0:0x4c010\", \"1:0x4c010\", \"2:0x4c010\", \"3:0x4c010\", \"4:0x4c010\", \"5:0x4c010\", "
            "\"6:0x4c010\", \"7:0x4c010\"], "
            "milestones=[\"0:0x100\", \"1:0x101\", \"2:0x102\", \"3:0x103\", \"4:0x104\", \"5:0x105\", "
            "\"6:0x106\", \"7:0x107\"]; "
            "device outputs: output@1:0x58000=0x00000001");
}

}  // namespace
