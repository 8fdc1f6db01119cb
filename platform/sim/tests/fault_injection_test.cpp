// The faults the simulator injects on purpose, each against the default
// direct package as the host drives it: where the host's part stops, what the
// completion tile shows afterwards, and the one "qor-sim:" line that names
// the fault as it acts. A name the simulator does not know injects nothing.
#include "default_direct_run.hpp"
#include "diagnostics.hpp"
#include "sim_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qor_sim_test {
namespace {

struct FaultCase {
    const char* fault;
    const char* failed_step;  // empty: the host's part goes through
    std::uint32_t completion_state;
    std::uint32_t completion_word;
    const char* line;  // the one standard error line; empty: none
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << (*c.fault ? c.fault : "(none)"); }

class InjectedFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFaults, StopTheHostWhereTheyActAndSaySo) {
    const FaultCase& c = GetParam();
    std::vector<std::uint8_t> input = pattern(64, 7);
    qor_sim::SimulatorOptions options;
    options.fault = c.fault;
    const DirectRun run = run_default_direct(input, options);

    EXPECT_EQ(run.failed_step, c.failed_step);
    EXPECT_EQ(run.completion_state, c.completion_state);
    EXPECT_EQ(run.completion_word, c.completion_word);
    std::vector<std::string> expected_lines;
    if (*c.line) expected_lines.push_back(c.line);
    EXPECT_EQ(run.errors, expected_lines);
    if (!*c.failed_step) {
        EXPECT_EQ(run.output, input) << "the data still moves";
    }
}

const char* const unknown_line =
    "qor-sim: QOR_SIMULATOR_FAULT: unknown fault \"tile-never-complete\", none injected (known: mark-never-taken, "
    "handshake-never-acknowledged, tile-never-completes, completion-not-stored, attach-refused)";

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedFaults,
    testing::Values(
        FaultCase{"", "", 3, 1, ""},
        FaultCase{"mark-never-taken", "load", 0, 0,
                  "qor-sim: injected fault mark-never-taken: mark 1 of batch 0 left untaken"},
        FaultCase{"handshake-never-acknowledged", "session start", 1, 0,
                  "qor-sim: injected fault handshake-never-acknowledged: 0x3030 stays 1 after the session-start write"},
        FaultCase{"tile-never-completes", "", 2, 1,
                  "qor-sim: injected fault tile-never-completes: tile 0 halts in state 2 at its completion trap 0x4c074"},
        FaultCase{"completion-not-stored", "", 3, 0,
                  "qor-sim: injected fault completion-not-stored: tile 0 store of 0x1 to 0x58080 dropped before its "
                  "completion trap"},
        FaultCase{"attach-refused", "attach page 0", 1, 0,
                  "qor-sim: injected fault attach-refused: attach of host buffer index 0 (4096 bytes) refused with "
                  "ENOMEM"},
        FaultCase{"tile-never-complete", "", 3, 1, unknown_line}),
    [](const auto& info) {
        std::string name = *info.param.fault ? info.param.fault : "none";
        std::erase(name, '-');
        return name;
    });

// The setting comes from outside: whatever it holds, it is named on one line
// with nothing raw.
TEST(InjectedFaults, AnUnknownNameIsShownQuoted) {
    const struct {
        const char* label;
        std::string setting;
        const char* shown;
    } cases[] = {
        {"forged line", "x\nFORGED\x1b[31m", R"("x\nFORGED\u{1b}[31m")"},
        {"U+009B", "tile-never-completes\xc2\x9b", R"("tile-never-completes\u{9b}")"},
        {"not UTF-8", "tile-never-completes\x9b", R"("tile-never-completes\x9b")"},
        {"double quote", "a\", known: x", R"("a\", known: x")"},
    };
    const std::string known = "(known: mark-never-taken, handshake-never-acknowledged, tile-never-completes, "
                              "completion-not-stored, attach-refused)";
    for (const auto& c : cases) {
        qor_sim::Diagnostics diagnostics;
        qor_sim::InjectedFault fault = qor_sim::InjectedFault::mark_never_taken;
        const auto lines = stderr_lines([&] { fault = qor_sim::injected_fault(c.setting, diagnostics); });
        EXPECT_EQ(fault, qor_sim::InjectedFault::none) << c.label;
        const std::string line =
            std::string("qor-sim: QOR_SIMULATOR_FAULT: unknown fault ") + c.shown + ", none injected " + known;
        EXPECT_EQ(lines, std::vector<std::string>{line}) << c.label;
    }
}

// Only the completion tile halts: every other tile still completes.
TEST(InjectedFaults, TileNeverCompletesLeavesTheOtherTilesCompleted) {
    const DirectRun run = run_default_direct(pattern(64, 3), [] {
        qor_sim::SimulatorOptions options;
        options.fault = "tile-never-completes";
        return options;
    }());
    EXPECT_EQ(std::count(run.states.begin(), run.states.end(), 3u), 1471);
    EXPECT_EQ(run.states[0], 2u);
}

}  // namespace
}  // namespace qor_sim_test
