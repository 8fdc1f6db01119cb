// The README's table of the largest sizes each mode runs with: every row
// names the words of the README it keeps true, runs the stated maximum and,
// since a refused run is short, one step past it. Runs that take seconds are
// left to be measured by hand: the several-tiles runs on all 1472 tiles (the
// refused ones are short and kept) and the hundreds of 4-byte slices.
#include "file_text.hpp"
#include "host_e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace qor_host_e2e {
namespace {

using testing::expect_failure;
using testing::expect_report;
using testing::HostE2e;
using testing::Settings;
using testing::tile_range;

// One row of the limits table. `settings` goes to the run as its environment, `stated` must appear
// word for word in the README, and `outcome` is checked as the report line when `runs` is true, or
// as the failure text otherwise. Each row past a maximum adds one step: 4 bytes on a single tile
// (15264 to 15268), one slice for output slices (180 to 181), and 32 bytes per tile when a tile
// list is set (14656 to 14688).
struct StatedLimit {
  const char* label;
  Settings settings;
  const char* stated;   // words of the README's limits table
  bool runs;            // else refused
  std::string outcome;  // the report line, or the refusal's message
};

// gtest names and prints each row by its label alone, which is also the suffix of the generated
// test name.
void PrintTo(const StatedLimit& c, std::ostream* out) { *out << c.label; }

// Builds a passing row whose report line comes from the byte count and the exchange result. For
// example, runs("Direct", …, 15264) expects "hostBytes=15264 h2d=PASS exchange=SKIP d2h=PASS".
// Rows with a tile list pass the total over all tiles, such as 2 * 4036 = 8072. Only the exchange,
// remote read-back, initialized exchange and compute relay rows pass "PASS".
StatedLimit runs(const char* label, Settings settings, const char* stated, std::uint32_t host_bytes,
                 const char* exchange = "SKIP") {
  return {label, std::move(settings), stated, true,
          "hostBytes=" + std::to_string(host_bytes) + " h2d=PASS exchange=" + exchange + " d2h=PASS"};
}

// Builds a refused row; the message is the text `expect_failure` looks for in the failed run.
StatedLimit refused(const char* label, Settings settings, const char* stated, std::string message) {
  return {label, std::move(settings), stated, false, std::move(message)};
}

// Expected refusal when the packager finds no packet range. For example, no_packet_range(63, 61)
// gives "packaging failed: \"no host packet range is available on physical tile 63 or XREQ owner
// 61\"".
std::string no_packet_range(int physical_tile, int owner) {
  return "packaging failed: \"no host packet range is available on physical tile " + std::to_string(physical_tile) +
         " or XREQ owner " + std::to_string(owner) + "\"";
}

// Expected refusal when a buffer runs into the static runtime, which starts at 0x58000. For
// example, 24580 bytes at 0x52000 end at 0x52000 + 0x6004 = 0x58004, which is 4 bytes past the
// runtime's start. The runtime's end differs by row, so each row passes it in.
std::string runtime_overlap(const char* runtime_end, int tile, const char* buffer) {
  return "packaging failed: \"static runtime 0x58000.." + std::string(runtime_end) + " overlaps tensor 0 on tile " +
         std::to_string(tile) + " at " + buffer + "\"";
}

class StatedLimits : public HostE2e, public ::testing::WithParamInterface<StatedLimit> {};

// The README check comes first, so the test fails when the stated words drift from the table even
// if the run still holds. A passing row is checked against the report in the run's work directory;
// a refused row is checked against its failure text.
TEST_P(StatedLimits, HoldAsTheReadmeStatesThem) {
  EXPECT_NE(testing::read_file(QOR_E2E_README).find(GetParam().stated), std::string::npos)
      << "the README does not state " << GetParam().stated;
  const auto result = run(GetParam().settings);
  if (GetParam().runs) {
    expect_report(result, work_directory(result), GetParam().outcome);
  } else {
    expect_failure(result, GetParam().outcome);
  }
}

// Environment variables the rows set. Flag-like ones such as the exchange and the remote read-back
// are set to an empty string.
constexpr const char* bytes = "QOR_HOST_TEST_BYTES";
constexpr const char* outputs = "QOR_HOST_TEST_OUTPUTS";
constexpr const char* tile = "QOR_HOST_TEST_TILE";
constexpr const char* tiles = "QOR_HOST_TEST_TILES";
constexpr const char* address = "QOR_HOST_TEST_ADDRESS";
constexpr const char* exchange = "QOR_HOST_TEST_EXCHANGE";
constexpr const char* remote = "QOR_HOST_TEST_REMOTE_D2H";

// README phrases shared by several rows, so that a maximum and the step past it keep the same
// words true.
constexpr const char* direct_on_tile_zero = "15264 on tile 0";
constexpr const char* direct_elsewhere = "15328 on tiles 1, 5 and 1471";
constexpr const char* slices_on_tile_zero = "180 of 64 bytes or 570 of 4 on tile 0";
constexpr const char* slices_on_tile_one = "198 of 64 or 797 of 4 on tile 1";
constexpr const char* remote_near = "15360 from tiles 1 and 5";
constexpr const char* preload = "20480 on tiles 0 and 1471";

// Logical tile 1 is physical 2, whose XREQ owner is physical 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatedLimits,
    ::testing::Values(
        runs("Direct", {{bytes, "15264"}}, direct_on_tile_zero, 15264),
        refused("DirectPast", {{bytes, "15268"}}, direct_on_tile_zero, no_packet_range(0, 0)),
        runs("DirectOnTileOne", {{tile, "1"}, {bytes, "15328"}}, direct_elsewhere, 15328),
        refused("DirectOnTileOnePast", {{tile, "1"}, {bytes, "15332"}}, direct_elsewhere, no_packet_range(2, 0)),
        runs("DirectOnTileFive", {{tile, "5"}, {bytes, "15328"}}, direct_elsewhere, 15328),
        runs("DirectOnTile1471", {{tile, "1471"}, {bytes, "15328"}}, direct_elsewhere, 15328),
        refused("DirectOnTile1471Past", {{tile, "1471"}, {bytes, "15332"}}, direct_elsewhere,
                no_packet_range(63, 61)),
        runs("DirectAt0x52000", {{address, "0x52000"}, {bytes, "24576"}}, "24576 at `0x52000`", 24576),
        refused("DirectAt0x52000Past", {{address, "0x52000"}, {bytes, "24580"}}, "24576 at `0x52000`",
                runtime_overlap("0x58684", 0, "0x52000..0x58004")),
        runs("DirectAt0x60000", {{address, "0x60000"}, {bytes, "264128"}}, "264128 at `0x60000`", 264128),
        refused("DirectAt0x60000Past", {{address, "0x60000"}, {bytes, "264132"}}, "264128 at `0x60000`",
                no_packet_range(0, 0)),
        runs("SlicesOf64", {{outputs, "180"}}, slices_on_tile_zero, 180 * 64),
        refused("SlicesOf64Past", {{outputs, "181"}}, slices_on_tile_zero, no_packet_range(0, 0)),
        runs("SlicesOf64OnTileOne", {{tile, "1"}, {outputs, "198"}}, slices_on_tile_one, 198 * 64),
        refused("SlicesOf64OnTileOnePast", {{tile, "1"}, {outputs, "199"}}, slices_on_tile_one,
                no_packet_range(2, 0)),
        runs("Exchange", {{exchange, ""}, {bytes, "15264"}}, "| exchange | 15264 |", 15264, "PASS"),
        refused("ExchangePast", {{exchange, ""}, {bytes, "15268"}}, "| exchange | 15264 |", no_packet_range(0, 0)),
        runs("RemoteReadBack", {{remote, ""}, {bytes, "15360"}}, remote_near, 15360, "PASS"),
        refused("RemoteReadBackPast", {{remote, ""}, {bytes, "15364"}}, remote_near, no_packet_range(2, 0)),
        runs("RemoteReadBackFromTileFive", {{remote, ""}, {tile, "5"}, {bytes, "15360"}}, remote_near, 15360, "PASS"),
        runs("RemoteReadBackFromTile1471", {{remote, ""}, {tile, "1471"}, {bytes, "15808"}},
             "15808 from tile 1471", 15808, "PASS"),
        refused("RemoteReadBackFromTile1471Past", {{remote, ""}, {tile, "1471"}, {bytes, "15812"}},
                "15808 from tile 1471", no_packet_range(0, 0)),
        runs("InitializedExchange", {{exchange, ""}, {"QOR_HOST_TEST_INITIALIZED_EXCHANGE", ""}, {bytes, "15424"}},
             "| initialized exchange | 15424 |", 15424, "PASS"),
        refused("InitializedExchangePast",
                {{exchange, ""}, {"QOR_HOST_TEST_INITIALIZED_EXCHANGE", ""}, {bytes, "15428"}},
                "| initialized exchange | 15424 |", no_packet_range(0, 0)),
        runs("DeviceToHostOnly", {{"QOR_HOST_TEST_D2H_ONLY", ""}, {bytes, "20480"}}, preload, 20480),
        refused("DeviceToHostOnlyPast", {{"QOR_HOST_TEST_D2H_ONLY", ""}, {bytes, "20484"}}, preload,
                runtime_overlap("0x58404", 0, "0x53000..0x58004")),
        runs("DeviceToHostOnlyOnTile1471", {{"QOR_HOST_TEST_D2H_ONLY", ""}, {tile, "1471"}, {bytes, "20480"}},
             preload, 20480),
        refused("DeviceToHostOnlyOnTile1471Past",
                {{"QOR_HOST_TEST_D2H_ONLY", ""}, {tile, "1471"}, {bytes, "20484"}}, preload,
                runtime_overlap("0x583c4", 1471, "0x53000..0x58004")),
        runs("TwoTilesInWords", {{tiles, "0,1"}, {bytes, "4036"}}, "4036 runs for tiles 0,1", 2 * 4036),
        refused("TwoTilesInWordsAcrossAPage", {{tiles, "0,1"}, {bytes, "4068"}}, "4068 does not",
                "packaging failed: HostPacket"),
        runs("TwoTiles", {{tiles, "0,1"}, {bytes, "14656"}}, "14656 for tiles 0,1", 2 * 14656),
        refused("TwoTilesPast", {{tiles, "0,1"}, {bytes, "14688"}}, "14656 for tiles 0,1", no_packet_range(2, 0)),
        runs("OtherTwoTiles", {{tiles, "3,5"}, {bytes, "15328"}}, "15328 for tiles 3,5", 2 * 15328),
        refused("OtherTwoTilesPast", {{tiles, "3,5"}, {bytes, "15360"}}, "15328 for tiles 3,5",
                no_packet_range(66, 0)),
        refused("EveryTileInWordsAcrossAPage", {{tiles, tile_range(0, 1471)}, {bytes, "12"}},
                "4, 8 and 16 run for all 1472 tiles, 12 does not", "packaging failed: HostPacket"),
        refused("EveryTilePast", {{tiles, tile_range(0, 1471)}, {bytes, "12320"}}, "up to 12288 for all 1472 tiles",
                no_packet_range(1346, 0)),
        runs("ComputeRelay", {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {bytes, "4"}}, "| compute relay | 4 |", 4, "PASS"),
        refused("ComputeRelayPast", {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {bytes, "8"}}, "| compute relay | 4 |",
                "compute relay operates on one u32: QOR_HOST_TEST_BYTES is 8, expected 4")),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor_host_e2e
