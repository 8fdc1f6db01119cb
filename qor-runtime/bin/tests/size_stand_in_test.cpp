#include <qor/host_e2e/settings.hpp>
#include <qor/host_e2e/size_stand_in.hpp>
#include <qor/host_e2e/test_mode.hpp>

#include "scoped_environment.hpp"

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using testing::ScopedEnvironment;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct StandInCase {
  const char* label;
  Settings settings;
  std::optional<StandIn> stand_in;
};

void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.label; }

class SizeStandIns : public ::testing::TestWithParam<StandInCase> {};

// The settings as the program reads them, down to the stand-in.
TEST_P(SizeStandIns, DrawLittleAndBuildFewSlicesWhereThatDecidesTheRefusal) {
  const ScopedEnvironment environment(GetParam().settings);
  const auto settings = read_test_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  const auto length = payload_length(*settings);
  ASSERT_TRUE(length.has_value()) << length.error().message;
  const auto mode = select_mode(*settings);
  ASSERT_TRUE(mode.has_value()) << mode.error().message;
  const auto stand_in = size_stand_in(*settings, *mode, *length);
  ASSERT_TRUE(stand_in.has_value()) << stand_in.error().message;
  EXPECT_EQ(*stand_in, GetParam().stand_in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeStandIns,
    ::testing::Values(
        StandInCase{"DefaultRunIsBuiltWhole", {}, std::nullopt},
        StandInCase{"PackageWindowIsBuiltWhole", {{"QOR_HOST_TEST_BYTES", "638976"}}, std::nullopt},
        StandInCase{"PastThePackageWindow", {{"QOR_HOST_TEST_BYTES", "638980"}}, StandIn{0, 1}},
        // Whole-word slices at a fixed address: those wholly below the host
        // range their packets can reach as one, then the real ones through
        // the first the host range refuses; else the head through the first
        // slice whose sizes prove it refused, else one more slice than the
        // host exchange window has packets for, else all.
        StandInCase{"WholeWordSlicesAreAllBuiltWhereTheSizesLeaveTheRefusalOpen",
                    {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "1020"},
                     {"QOR_HOST_TEST_OUTPUTS", "643"}},
                    StandIn{0, 643}},
        StandInCase{"WholeWordSlicesOneMoreThanThePacketWindowHolds",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "4"}, {"QOR_HOST_TEST_OUTPUTS", "200000"}},
                    StandIn{0, 1001}},
        StandInCase{"WholeWordSlicesThroughTheFirstPastTheSendRange",
                    {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "4"},
                     {"QOR_HOST_TEST_OUTPUTS", "20000000"}},
                    StandIn{0, 163841}},
        StandInCase{"WholeWordSlicesPastTheSendRangeFromTheStart",
                    {{"QOR_HOST_TEST_ADDRESS", "0x100000"}, {"QOR_HOST_TEST_BYTES", "8"},
                     {"QOR_HOST_TEST_OUTPUTS", "200000"}},
                    StandIn{0, 1}},
        StandInCase{"SlicesBelowTheShortPacketHostRangeMergedThenTheOneAcrossIt",
                    {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "1020"},
                     {"QOR_HOST_TEST_OUTPUTS", "500000"}},
                    StandIn{0, 26344, 26343}},
        StandInCase{"SlicesBelowTheShortPacketHostRangeMergedThenTheFirstFromIt",
                    {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "4"},
                     {"QOR_HOST_TEST_OUTPUTS", "100000000"}},
                    StandIn{0, 34217713, 34217712}},
        StandInCase{"SliceAcrossTheShortPacketHostRangeInLongPacketsThenTheNext",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "1020"},
                     {"QOR_HOST_TEST_OUTPUTS", "263176"}},
                    StandIn{0, 263169, 263167}},
        StandInCase{"LastSliceAcrossTheShortPacketHostRangeInLongPacketsLeavesItToTheSendRange",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "16777220"},
                     {"QOR_HOST_TEST_OUTPUTS", "16"}},
                    StandIn{0, 2}},
        StandInCase{"LongPacketSlicesBelowThe32BitHostRangeMergedThenTheFirstPastIt",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "1024"},
                     {"QOR_HOST_TEST_OUTPUTS", "4000000"}},
                    StandIn{0, 194304, 194303}},
        StandInCase{"LastLongPacketSliceAcrossThe32BitHostRange",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "1024"},
                     {"QOR_HOST_TEST_OUTPUTS", "2097152"}},
                    StandIn{0, 2097152, 2097151}},
        StandInCase{"PartWordSlicesStopAtTheFirst",
                    {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "1"},
                     {"QOR_HOST_TEST_OUTPUTS", "200000000"}},
                    StandIn{0, 1}},
        StandInCase{"UnalignedAddressStopsAtTheFirstSlice",
                    {{"QOR_HOST_TEST_ADDRESS", "0x60002"}, {"QOR_HOST_TEST_OUTPUTS", "20000"}}, StandIn{0, 1}},
        StandInCase{"PreloadOneWordPastTheBuffer",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_OUTPUTS", "16000000"}}, StandIn{68, 16000000}},
        StandInCase{"PreloadPastAPartWordBuffer",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_BYTES", "6"}, {"QOR_HOST_TEST_OUTPUTS", "200000"}},
                    StandIn{8, 200000}},
        StandInCase{"PreloadCutToTheRealPayload",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_BYTES", "638980"}}, StandIn{638980, 1}},
        StandInCase{"PreloadOfABufferPlanningRefuses",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_BYTES", "16777220"}}, StandIn{0, 1}},
        StandInCase{"LargestPreloadSample",
                    {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_BYTES", "16777216"},
                     {"QOR_HOST_TEST_OUTPUTS", "2"}},
                    StandIn{16777220, 2}},
        // The several-tiles test packages its real graph before it draws.
        StandInCase{"SeveralTilesAreBuiltWhole",
                    {{"QOR_HOST_TEST_TILES", "1,2,3,4,5,6,7,8,9,10"}, {"QOR_HOST_TEST_BYTES", "65536"}},
                    std::nullopt},
        StandInCase{"SeveralTilesPastThePackageWindowAreBuiltWhole",
                    {{"QOR_HOST_TEST_TILES", "1,2"}, {"QOR_HOST_TEST_BYTES", "638980"}}, std::nullopt},
        StandInCase{"ComputeRelayDrawsItsWholePayload",
                    {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"},
                     {"QOR_HOST_TEST_OUTPUTS", "1000000000"}},
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SizeStandIn, DirectTestStopsOnAMalformedAddressAsItsBuilderWould) {
  const ScopedEnvironment environment({{"QOR_HOST_TEST_ADDRESS", "0X60000"}, {"QOR_HOST_TEST_BYTES", "1000000"}});
  const auto settings = read_test_settings();
  ASSERT_TRUE(settings.has_value());
  const auto stand_in = size_stand_in(*settings, TestMode::Direct, settings->bytes);
  ASSERT_FALSE(stand_in.has_value());
  EXPECT_TRUE(stand_in.error().message.starts_with("QOR_HOST_TEST_ADDRESS must be hexadecimal: "));
}

}  // namespace
}  // namespace qor_host_e2e
