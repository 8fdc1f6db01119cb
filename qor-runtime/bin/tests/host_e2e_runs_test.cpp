// The end-to-end suite: qor-host-e2e runs as a process on the device
// simulator, in every mode and with bad settings, and is judged by its report
// line, its standard error, its exit status and the work directory it leaves.
#include "host_e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure;
using testing::expect_report;
using testing::failed;
using testing::HostE2e;
using testing::Settings;
using testing::default_report;

// One mode: the settings laid over the base environment, and the exact line it must print on
// standard output.
struct ModeCase {
  const char* label;
  Settings settings;
  const char* report;
};

// gtest prints a parameter through PrintTo in its messages, so a case shows as its label instead
// of the struct's bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.label; }

class Modes : public HostE2e, public ::testing::WithParamInterface<ModeCase> {};

// Each mode must print its report line, exit 0, write nothing on standard error and remove its
// work directory.
TEST_P(Modes, ReportEveryTransferAsPassed) {
  const auto result = run(GetParam().settings);
  expect_report(result, work_directory(result), GetParam().report);
}

// The report of the modes whose exchange step runs; the others report exchange=SKIP.
constexpr const char* exchange_report = "hostBytes=64 h2d=PASS exchange=PASS d2h=PASS";

// Logical tile 1 is physical 2 and logical 88 physical 65: their XREQ owners
// are physical 0 and 1, other tiles. Logical 1427 is physical 1471 (owner 61).
INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    ::testing::Values(
        ModeCase{"Direct", {}, default_report},
        ModeCase{"DirectTwoSlices", {{"QOR_HOST_TEST_OUTPUTS", "2"}}, "hostBytes=128 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"DirectOnATileOwnedByAnother", {{"QOR_HOST_TEST_TILE", "88"}}, default_report},
        ModeCase{"SeveralTiles", {{"QOR_HOST_TEST_TILES", "0,1,88,1427"}},
                 "hostBytes=256 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"SeveralTilesWithAnOutputCount", {{"QOR_HOST_TEST_TILES", "3,5"}, {"QOR_HOST_TEST_OUTPUTS", "7"}},
                 "hostBytes=128 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"SeveralTilesWithTheExchangeSwitch", {{"QOR_HOST_TEST_TILES", "3,1"}, {"QOR_HOST_TEST_EXCHANGE", ""}},
                 "hostBytes=128 h2d=PASS exchange=PASS d2h=PASS"},
        ModeCase{"Exchange", {{"QOR_HOST_TEST_EXCHANGE", ""}}, exchange_report},
        ModeCase{"RemoteReadBack", {{"QOR_HOST_TEST_REMOTE_D2H", ""}}, exchange_report},
        ModeCase{"RemoteReadBackFromTileFive", {{"QOR_HOST_TEST_REMOTE_D2H", "1"}, {"QOR_HOST_TEST_TILE", "5"}},
                 exchange_report},
        ModeCase{"DeviceToHostOnly", {{"QOR_HOST_TEST_D2H_ONLY", ""}}, default_report},
        ModeCase{"DeviceToHostOnlyReportsTheExchangeSwitch",
                 {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_EXCHANGE", ""}}, exchange_report},
        ModeCase{"InitializedExchange", {{"QOR_HOST_TEST_INITIALIZED_EXCHANGE", ""}, {"QOR_HOST_TEST_EXCHANGE", ""}},
                 exchange_report},
        ModeCase{"ComputeRelay", {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"}},
                 "hostBytes=4 h2d=PASS exchange=PASS d2h=PASS"},
        // An 8-byte payload of which the call sends only the first word.
        ModeCase{"ComputeRelayWithTwoSlices",
                 {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "+4"}, {"QOR_HOST_TEST_OUTPUTS", "2"}},
                 "hostBytes=4 h2d=PASS exchange=PASS d2h=PASS"},
        ModeCase{"DirectAtAFixedAddress", {{"QOR_HOST_TEST_ADDRESS", "0x0x52000"}}, default_report},
        ModeCase{"DeviceToHostOnlyAtAFixedAddress", {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_ADDRESS", "52000"}},
                 default_report},
        ModeCase{"TraceMilestones", {{"QOR_STACK_TRACE_MILESTONES", ""}}, default_report},
        ModeCase{"ExchangeWithDiagnosticOutputs", {{"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_STACK_TRACE_MILESTONES", "1"}},
                 exchange_report},
        // Transfers that cross host pages; the data-window buffer takes its
        // input through the staging range and a copy on the tile.
        ModeCase{"AcrossHostPages", {{"QOR_HOST_TEST_BYTES", "8192"}},
                 "hostBytes=8192 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"ThroughTheStagingRange",
                 {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "4096"}, {"QOR_HOST_TEST_OUTPUTS", "3"}},
                 "hostBytes=12288 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"SeveralTilesAcrossHostPages", {{"QOR_HOST_TEST_TILES", "1,88,1427"}, {"QOR_HOST_TEST_BYTES", "4096"}},
                 "hostBytes=12288 h2d=PASS exchange=SKIP d2h=PASS"},
        ModeCase{"LargeExchange", {{"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_HOST_TEST_BYTES", "4096"}},
                 "hostBytes=4096 h2d=PASS exchange=PASS d2h=PASS"}),
    [](const auto& info) { return std::string(info.param.label); });

// One refused setup: `message` need only occur in the last line on standard error, so the
// Rust-formatted errors can be matched by a prefix.
struct FailureCase {
  const char* label;
  Settings settings;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class BadSettings : public HostE2e, public ::testing::WithParamInterface<FailureCase> {};

// The settings alone make the run fail; no command-line arguments are given.
TEST_P(BadSettings, StopWithTheirMessage) { expect_failure(run(GetParam().settings), GetParam().message); }

// Shared by several cases, including those where the malformed setting is one the mode does not
// use.
constexpr const char* bytes_invalid = "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: InvalidDigit }";
constexpr const char* tile_invalid = "QOR_HOST_TEST_TILE must be an integer: ParseIntError { kind: InvalidDigit }";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(
        FailureCase{"NoSdkRoot", {{"SORVAN_SDK_ENABLED", std::nullopt}}, "SORVAN_SDK_ENABLED is required"},
        FailureCase{"SdkRootNotUtf8", {{"SORVAN_SDK_ENABLED", "\xff"}}, "SORVAN_SDK_ENABLED is required"},
        FailureCase{"NoConfiguration", {{"QOR_CONFIG", std::nullopt}}, "QOR_CONFIG is required"},
        FailureCase{"MissingConfiguration", {{"QOR_CONFIG", "/nonexistent/qor.qorcfg"}},
                    "cannot read \"/nonexistent/qor.qorcfg\": Os { code: 2, kind: ENOENT"},
        FailureCase{"SdkRootWithoutTools",
                    {{"SORVAN_SDK_ENABLED", "/nonexistent"},
                     {"QOR_BOOTLOADER", QOR_E2E_SDK_ROOT "/bin/qor/tile_bootloader_qor2.elf"}},
                    "static_runtime.S\" failed: Io(starting sorc \"/nonexistent/bin/sorc\": Os { code: 2"},
        FailureCase{"EmptyBootloaderPath", {{"QOR_BOOTLOADER", ""}}, "cannot read \"\": Os { code: 2, kind: ENOENT"},
        FailureCase{"BytesEmpty", {{"QOR_HOST_TEST_BYTES", ""}},
                    "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: Empty }"},
        FailureCase{"BytesLeadingSpace", {{"QOR_HOST_TEST_BYTES", " 64"}}, bytes_invalid},
        FailureCase{"BytesNegative", {{"QOR_HOST_TEST_BYTES", "-1"}}, bytes_invalid},
        FailureCase{"BytesOverflow", {{"QOR_HOST_TEST_BYTES", "4294967296"}},
                    "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: TooLarge }"},
        FailureCase{"OutputsZero", {{"QOR_HOST_TEST_OUTPUTS", "0"}}, "QOR_HOST_TEST_OUTPUTS must be nonzero"},
        FailureCase{"TwoSlicesWithExchange", {{"QOR_HOST_TEST_OUTPUTS", "2"}, {"QOR_HOST_TEST_EXCHANGE", ""}},
                    "multiple output slices are only supported by the direct host test"},
        FailureCase{"TilesDoubleComma", {{"QOR_HOST_TEST_TILES", "3,,5"}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: Empty }"},
        FailureCase{"TilesWithSpace", {{"QOR_HOST_TEST_TILES", "3, 5"}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: InvalidDigit }"},
        FailureCase{"TilesDuplicate", {{"QOR_HOST_TEST_TILES", "1,4,1"}},
                    "QOR_HOST_TEST_TILES must not contain duplicates: 2 distinct of 3 listed"},
        FailureCase{"TileOutsideTheTopology", {{"QOR_HOST_TEST_TILE", "1472"}},
                    "building the test graph failed: Exchange(Tile(1472))"},
        FailureCase{"BufferLargerThanTheHostWindow", {{"QOR_HOST_TEST_BYTES", "32768"}},
                    "building the test graph failed: Memory(\"invalid allocation constraint\")"},
        FailureCase{"AddressCapitalX", {{"QOR_HOST_TEST_ADDRESS", "0X53000"}},
                    "QOR_HOST_TEST_ADDRESS must be hexadecimal: ParseIntError { kind: InvalidDigit }"},
        FailureCase{"AddressWithExchange", {{"QOR_HOST_TEST_ADDRESS", "0x52000"}, {"QOR_HOST_TEST_EXCHANGE", ""}},
                    "QOR_HOST_TEST_ADDRESS requires a direct host graph"},
        FailureCase{"AddressWithTwoTiles", {{"QOR_HOST_TEST_ADDRESS", "0x52000"}, {"QOR_HOST_TEST_TILES", "1,2"}},
                    "QOR_HOST_TEST_ADDRESS requires one allocation: the graph has 2, expected 1"},
        FailureCase{"ComputeRelayWithDefaultBytes", {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}},
                    "compute relay operates on one u32: QOR_HOST_TEST_BYTES is 64, expected 4"},
        FailureCase{"ComputeRelayWithTiles",
                    {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"}, {"QOR_HOST_TEST_TILES", "1"}},
                    "QOR_HOST_TEST_TILES cannot be combined with QOR_HOST_TEST_COMPUTE_RELAY"},
        FailureCase{"InitializedWithoutExchange", {{"QOR_HOST_TEST_INITIALIZED_EXCHANGE", ""}},
                    "QOR_HOST_TEST_INITIALIZED_EXCHANGE requires QOR_HOST_TEST_EXCHANGE"},
        FailureCase{"DeviceToHostOnlyWithTwoSlices", {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_OUTPUTS", "2"}},
                    "packaging failed: \"initializer exceeds allocation on tile 0\""},
        FailureCase{"DiagnosticOutputsWithoutARelayBuffer",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_STACK_TRAP_AFTER_RECEIVE", ""}},
                    "the diagnostic outputs need the exchange test's Home buffer on logical tile 0"},
        // A setting the mode does not use is still read and checked.
        FailureCase{"UnusedTileInTheExchangeTest", {{"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_HOST_TEST_TILE", "x"}},
                    tile_invalid},
        FailureCase{"UnusedTileInTheSeveralTilesTest", {{"QOR_HOST_TEST_TILES", "3,5"}, {"QOR_HOST_TEST_TILE", "x"}},
                    tile_invalid},
        FailureCase{"UnusedTileInTheComputeRelay",
                    {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"}, {"QOR_HOST_TEST_TILE", "x"}},
                    tile_invalid},
        FailureCase{"UnusedOutputsInTheSeveralTilesTest",
                    {{"QOR_HOST_TEST_TILES", "3,5"}, {"QOR_HOST_TEST_OUTPUTS", "x"}},
                    "QOR_HOST_TEST_OUTPUTS must be an integer: ParseIntError { kind: InvalidDigit }"},
        FailureCase{"PackageFileInAMissingDirectory", {{"QOR_HOST_TEST_PACKAGE", "/nonexistent/app.qorpkg"}},
                    "cannot create package file \"/nonexistent/app.qorpkg\": Os { code: 2, kind: ENOENT"}),
    [](const auto& info) { return std::string(info.param.label); });

// Two runs in one scratch directory: each work directory is named after its own pid, so they do
// not collide.
TEST_F(HostE2e, SuccessRemovesTheWorkDirectoryAndFailureKeepsIt) {
  const auto passed = run({});
  expect_report(passed, work_directory(passed), default_report);
  // The compute relay check fails after the static runtime was compiled.
  const auto stopped = run({{"QOR_HOST_TEST_COMPUTE_RELAY", ""}});
  EXPECT_EQ(stopped.status, failed);
  // The object file shows that the failed run kept its work directory with what it had built.
  EXPECT_TRUE(fs::exists(work_directory(stopped) / "host-e2e.o"));
}

TEST_F(HostE2e, IgnoresCommandLineArguments) {
  // Neither "--help" nor an assignment-like argument changes the run: the report stays at 64
  // bytes, not 8.
  const auto result = run({}, {"--help", "QOR_HOST_TEST_BYTES=8"});
  expect_report(result, work_directory(result), default_report);
}

// The trap build stops every tile before its completion word: the run must
// end with the runner's diagnostics, not hang.
TEST_F(HostE2e, DeviceThatNeverCompletesEndsWithTheDiagnostics) {
  // The exchange mode with the trap build: completion never comes, so the runner's diagnostics
  // must end the run.
  const auto result = run({{"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_STACK_TRAP_AFTER_RECEIVE", ""}});
  expect_failure(result, "the device run failed: \"host graph did not complete; supervisor states: ");
  // Tile 1472 is refused as outside the topology, so there are 1472 tiles and "2=1472" counts
  // every one under one supervisor state.
  EXPECT_NE(result.standard_error.find("2=1472"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find("; device outputs: "), std::string::npos);
  // The device outputs in the diagnostics include the diagnostic relay buffer, although the
  // milestones switch is not set.
  EXPECT_NE(result.standard_error.find("diagnostic-relay@"), std::string::npos);
  EXPECT_TRUE(fs::exists(work_directory(result)));
}

TEST_F(HostE2e, DebugFilterAddsTheRunnersSummaries) {
  // SPDLOG_LEVEL raises only the qor_runtime messages to debug; the rest stays at info.
  const auto result = run({{"SPDLOG_LEVEL", "info,qor_runtime=debug"}});
  // expect_report requires an empty standard error, so the debug summaries must appear on standard
  // output.
  expect_report(result, work_directory(result), default_report);
  EXPECT_NE(result.standard_output.find("host exchange supervisor states"), std::string::npos);
  // On a passing run the summary counts all 1472 tiles under state 3.
  EXPECT_NE(result.standard_output.find("3=1472"), std::string::npos);
}

TEST_F(HostE2e, PackageFileDecodesWithTheStockReader) {
  // An empty path means the capnp tool was not found, and the test is skipped rather than failed.
  if (std::string(QOR_E2E_CAPNP).empty()) GTEST_SKIP() << "the capnp tool is not installed";
  const auto package = scratch() / "app.qorpkg";
  // The device-to-host-only mode, with the package it builds also written to `package`.
  const auto result = run({{"QOR_HOST_TEST_PACKAGE", package.string()}, {"QOR_HOST_TEST_D2H_ONLY", ""}});
  expect_report(result, work_directory(result), default_report);
  // The stock capnp tool decodes the file as the schema's Application type into text.
  const auto decoded = testing::run_program(QOR_E2E_CAPNP, {"decode", QOR_E2E_PACKAGE_SCHEMA, "Application"},
                                            {{"PATH", "/usr/bin:/bin"}}, scratch(), package);
  ASSERT_EQ(decoded.status, 0) << decoded.standard_error;
  // Fields looked for as substrings of the decoded text: the schema version, the target and three
  // named entries.
  for (const char* field : {"schemaVersion = 2", "target = \"qor21\"", "name = \"output\"",
                            "name = \"runtime-completion\"", "name = \"graph\""}) {
    EXPECT_NE(decoded.standard_output.find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace qor_host_e2e
