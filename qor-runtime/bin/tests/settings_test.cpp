#include <qor/host_e2e/settings.hpp>
#include <qor/host_e2e/test_mode.hpp>

#include "scoped_environment.hpp"

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using testing::ScopedEnvironment;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct BadSettings {
  const char* label;
  Settings settings;
  const char* message;
};

void PrintTo(const BadSettings& c, std::ostream* out) { *out << c.label; }

class BadTestSettings : public ::testing::TestWithParam<BadSettings> {};

TEST_P(BadTestSettings, StopWithTheSettingsMessage) {
  const ScopedEnvironment environment(GetParam().settings);
  const auto settings = read_test_settings();
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().message, GetParam().message);
}

constexpr const char* bytes_invalid = "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: InvalidDigit }";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTestSettings,
    ::testing::Values(
        BadSettings{"BytesEmpty", {{"QOR_HOST_TEST_BYTES", ""}},
                    "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: Empty }"},
        BadSettings{"BytesLeadingSpace", {{"QOR_HOST_TEST_BYTES", " 64"}}, bytes_invalid},
        BadSettings{"BytesMinus", {{"QOR_HOST_TEST_BYTES", "-1"}}, bytes_invalid},
        BadSettings{"BytesOverflow", {{"QOR_HOST_TEST_BYTES", "4294967296"}},
                    "QOR_HOST_TEST_BYTES must be an integer: ParseIntError { kind: TooLarge }"},
        BadSettings{"OutputsWord", {{"QOR_HOST_TEST_OUTPUTS", "two"}},
                    "QOR_HOST_TEST_OUTPUTS must be an integer: ParseIntError { kind: InvalidDigit }"},
        BadSettings{"OutputsZero", {{"QOR_HOST_TEST_OUTPUTS", "0"}}, "QOR_HOST_TEST_OUTPUTS must be nonzero"},
        BadSettings{"TilesEmpty", {{"QOR_HOST_TEST_TILES", ""}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: Empty }"},
        BadSettings{"TilesDoubleComma", {{"QOR_HOST_TEST_TILES", "3,,5"}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: Empty }"},
        BadSettings{"TilesSpace", {{"QOR_HOST_TEST_TILES", "3, 5"}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: InvalidDigit }"},
        BadSettings{"TilesOverflow", {{"QOR_HOST_TEST_TILES", "65536"}},
                    "QOR_HOST_TEST_TILES must contain integers: ParseIntError { kind: TooLarge }"},
        BadSettings{"TileNegative", {{"QOR_HOST_TEST_TILE", "-1"}},
                    "QOR_HOST_TEST_TILE must be an integer: ParseIntError { kind: InvalidDigit }"},
        BadSettings{"TileOverflow", {{"QOR_HOST_TEST_TILE", "65536"}},
                    "QOR_HOST_TEST_TILE must be an integer: ParseIntError { kind: TooLarge }"},
        BadSettings{"OutputsWithExchange", {{"QOR_HOST_TEST_OUTPUTS", "2"}, {"QOR_HOST_TEST_EXCHANGE", ""}},
                    "multiple output slices are only supported by the direct host test"},
        BadSettings{"OutputsWithRemote", {{"QOR_HOST_TEST_OUTPUTS", "2"}, {"QOR_HOST_TEST_REMOTE_D2H", "0"}},
                    "multiple output slices are only supported by the direct host test"},
        // The settings are read in a fixed order; the first bad one speaks.
        BadSettings{"BytesBeforeOutputs", {{"QOR_HOST_TEST_BYTES", "x"}, {"QOR_HOST_TEST_OUTPUTS", "0"}},
                    bytes_invalid},
        BadSettings{"ZeroOutputsBeforeTile", {{"QOR_HOST_TEST_OUTPUTS", "0"}, {"QOR_HOST_TEST_TILE", "x"}},
                    "QOR_HOST_TEST_OUTPUTS must be nonzero"},
        BadSettings{"TileBeforeSliceCheck",
                    {{"QOR_HOST_TEST_OUTPUTS", "2"}, {"QOR_HOST_TEST_EXCHANGE", ""}, {"QOR_HOST_TEST_TILE", "x"}},
                    "QOR_HOST_TEST_TILE must be an integer: ParseIntError { kind: InvalidDigit }"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TestSettings, DefaultsWhenNothingIsSet) {
  const ScopedEnvironment environment;
  EXPECT_EQ(read_test_settings(), TestSettings{});
  EXPECT_EQ(host_test_address().value(), std::nullopt);
  EXPECT_TRUE(trace_flags().empty());
}

TEST(TestSettings, ReadsEveryValueAndSwitch) {
  const ScopedEnvironment environment({{"QOR_HOST_TEST_BYTES", "+128"},
                                       {"QOR_HOST_TEST_EXCHANGE", ""},
                                       {"QOR_HOST_TEST_TILES", "3,5"},
                                       {"QOR_HOST_TEST_D2H_ONLY", "no"},
                                       {"QOR_HOST_TEST_INITIALIZED_EXCHANGE", "0"},
                                       {"QOR_HOST_TEST_COMPUTE_RELAY", "false"},
                                       {"QOR_HOST_TEST_TILE", "7"}});
  TestSettings expected;
  expected.bytes = 128;
  expected.exchange = true;
  expected.tiles = std::vector<std::uint16_t>{3, 5};
  expected.d2h_only = true;
  expected.initialized_exchange = true;
  expected.compute_relay = true;
  expected.tile = 7;
  EXPECT_EQ(read_test_settings(), expected);
}

TEST(TestSettings, RemoteReadBackDefaultsToRelayTileOne) {
  const ScopedEnvironment environment(Settings{{"QOR_HOST_TEST_REMOTE_D2H", ""}});
  EXPECT_EQ(read_test_settings()->tile, 1);
  ScopedEnvironment with_tile({{"QOR_HOST_TEST_REMOTE_D2H", ""}, {"QOR_HOST_TEST_TILE", "5"}});
  EXPECT_EQ(read_test_settings()->tile, 5);
}

TEST(TestSettings, TextThatIsNotUtf8TakesTheDefault) {
  const ScopedEnvironment environment({{"QOR_HOST_TEST_BYTES", "\xff"},
                                       {"QOR_HOST_TEST_OUTPUTS", "\xc3"},
                                       {"QOR_HOST_TEST_TILES", "\x80"},
                                       {"QOR_HOST_TEST_ADDRESS", "\xfe"}});
  EXPECT_EQ(read_test_settings(), TestSettings{});
  EXPECT_EQ(host_test_address().value(), std::nullopt);
}

TEST(HostTestAddress, ReadsHexadecimalOrStops) {
  ScopedEnvironment environment(Settings{{"QOR_HOST_TEST_ADDRESS", "0x0x52000"}});
  EXPECT_EQ(host_test_address().value(), std::optional<std::uint32_t>(0x52000));
  environment.set("QOR_HOST_TEST_ADDRESS", "0X53000");
  EXPECT_EQ(host_test_address().error().message,
            "QOR_HOST_TEST_ADDRESS must be hexadecimal: ParseIntError { kind: InvalidDigit }");
  environment.set("QOR_HOST_TEST_ADDRESS", "0x");
  EXPECT_EQ(host_test_address().error().message,
            "QOR_HOST_TEST_ADDRESS must be hexadecimal: ParseIntError { kind: Empty }");
}

TEST(RequiredEnv, NamesTheMissingVariable) {
  ScopedEnvironment environment;
  environment.unset("SORVAN_SDK_ENABLED");
  EXPECT_EQ(required_env("SORVAN_SDK_ENABLED").error().message, "SORVAN_SDK_ENABLED is required");
  environment.set("SORVAN_SDK_ENABLED", "\xff\xfe");
  EXPECT_EQ(required_env("SORVAN_SDK_ENABLED").error().message, "SORVAN_SDK_ENABLED is required");
  environment.set("SORVAN_SDK_ENABLED", "");
  EXPECT_EQ(required_env("SORVAN_SDK_ENABLED"), "");
}

TEST(TraceFlags, OnePerPresentSwitchInFixedOrder) {
  ScopedEnvironment environment(Settings{{"QOR_STACK_TRAP_AFTER_RECEIVE", "\xff"}});
  EXPECT_EQ(trace_flags(), std::vector<std::string>{"-DQOR_STACK_TRAP_AFTER_RECEIVE"});
  environment.set("QOR_STACK_TRACE_MILESTONES", "");
  EXPECT_EQ(trace_flags(),
            (std::vector<std::string>{"-DQOR_STACK_TRACE_MILESTONES", "-DQOR_STACK_TRAP_AFTER_RECEIVE"}));
}

TEST(PayloadLength, CountsTilesOrSlicesAndRefusesOverflow) {
  TestSettings settings;
  settings.outputs = 3;
  EXPECT_EQ(payload_length(settings), 192u);
  settings.tiles = std::vector<std::uint16_t>{3, 5};
  EXPECT_EQ(payload_length(settings), 128u);
  settings.bytes = 0x80000000;
  EXPECT_EQ(payload_length(settings).error().message, "payload of 2 x 2147483648 bytes does not fit 32 bits");
}

struct ModeCase {
  const char* label;
  TestSettings settings;
  std::variant<TestMode, const char*> expected;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.label; }

TestSettings with(auto change) {
  TestSettings settings;
  change(settings);
  return settings;
}

class ModeSelection : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelection, FirstApplyingRuleWins) {
  const auto mode = select_mode(GetParam().settings);
  if (const auto* expected = std::get_if<TestMode>(&GetParam().expected)) {
    ASSERT_TRUE(mode.has_value()) << mode.error().message;
    EXPECT_EQ(*mode, *expected);
  } else {
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error().message, std::get<const char*>(GetParam().expected));
  }
}

const std::vector<std::uint16_t> two_tiles{3, 5};

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSelection,
    ::testing::Values(
        ModeCase{"Default", {}, TestMode::Direct},
        ModeCase{"ExchangeIsStillTheDirectRow", with([](auto& s) { s.exchange = true; }), TestMode::Direct},
        ModeCase{"TileList", with([](auto& s) { s.tiles = two_tiles; s.exchange = true; }), TestMode::MultiTile},
        ModeCase{"ComputeRelay", with([](auto& s) { s.compute_relay = true; s.bytes = 4; s.d2h_only = true; }),
                 TestMode::ComputeRelay},
        ModeCase{"ComputeRelayWithDefaultBytes", with([](auto& s) { s.compute_relay = true; }),
                 "compute relay operates on one u32: QOR_HOST_TEST_BYTES is 64, expected 4"},
        ModeCase{"ComputeRelayWithTiles",
                 with([](auto& s) { s.compute_relay = true; s.bytes = 4; s.tiles = two_tiles; }),
                 "QOR_HOST_TEST_TILES cannot be combined with QOR_HOST_TEST_COMPUTE_RELAY"},
        ModeCase{"DeviceToHostOnly", with([](auto& s) { s.d2h_only = true; s.initialized_exchange = true; }),
                 TestMode::DeviceToHostOnly},
        ModeCase{"DeviceToHostOnlyWithTiles", with([](auto& s) { s.d2h_only = true; s.tiles = two_tiles; }),
                 "QOR_HOST_TEST_TILES cannot be combined with QOR_HOST_TEST_D2H_ONLY"},
        ModeCase{"InitializedExchange", with([](auto& s) { s.initialized_exchange = true; s.exchange = true; }),
                 TestMode::InitializedExchange},
        ModeCase{"InitializedWithoutExchange", with([](auto& s) { s.initialized_exchange = true; }),
                 "QOR_HOST_TEST_INITIALIZED_EXCHANGE requires QOR_HOST_TEST_EXCHANGE"},
        ModeCase{"InitializedWithTiles",
                 with([](auto& s) { s.initialized_exchange = true; s.exchange = true; s.tiles = two_tiles; }),
                 "QOR_HOST_TEST_TILES cannot be combined with QOR_HOST_TEST_INITIALIZED_EXCHANGE"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor_host_e2e
