/*
 * Table-driven tests of Application::validate on the small fixture. Each row changes a fresh copy
 * and validates it, then expects either success or the exact Invalid message, and it also requires
 * validate to leave the package unchanged. Most limits are probed both at the edge and one step
 * past it. The final rows show the first failure winning: missing tiles before config writes,
 * config writes before duplicate tiles, an overlap on tile 0 before a bad segment on tile 1, and
 * bindings before the page table.
 */
#include <qor/package/application.hpp>

#include "package_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qor_package {
namespace {

using testing::small_package;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* name;
  std::function<void(Application&)> change;
  // Empty when the changed package still validates.
  std::string message;
};

// Lets gtest name a failing parameter by its row name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The first tile's code segment: 16 bytes of memory at 0x4C010, filled with the 8 bytes of blob 0
// at offset 0.
Segment& code_segment(Application& app) { return app.tiles[0].segments[0]; }

// Edges: a 16-byte segment at 0xE8000 - 16 ends exactly at the window end and passes, while at -
// 15 it fails. Blob offset 4 with 4 file bytes ends exactly at the 8-byte blob's end, while offset
// 1 with 8 bytes overruns it. On tile 1, a segment at 0x4C018 touches the segment ending there and
// passes, while one at 0x4C014 overlaps in either list order; an empty segment never overlaps.
const Case cases[] = {
    {"fixture", [](Application&) {}, ""},
    {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    {"no segments", [](Application& a) { a.tiles[1].segments.clear(); }, ""},
    {"config write at 0x3031",
     [](Application& a) { a.device_config_writes[0].offset = 0x3031; },
     "unaligned or duplicate device configuration write"},
    {"config write twice",
     [](Application& a) { a.device_config_writes.push_back({0x3030, 2}); },
     "unaligned or duplicate device configuration write"},
    {"config write far above the window", [](Application& a) { a.device_config_writes[0].offset = 0x100000; }, ""},
    {"duplicate physical tile", [](Application& a) { a.tiles[0].physical_tile = a.tiles[1].physical_tile = 5; },
     "duplicate physical tile 5"},
    {"segment at the window base", [](Application& a) { code_segment(a).address = 0x4C000; }, ""},
    {"segment below the window", [](Application& a) { code_segment(a).address = 0x4BFFF; },
     "invalid segment on tile 0"},
    {"segment ending at the window end",
     [](Application& a) { code_segment(a).address = 0xE8000 - 16; }, ""},
    {"segment ending past the window end",
     [](Application& a) { code_segment(a).address = 0xE8000 - 15; }, "invalid segment on tile 0"},
    {"segment end beyond 32 bits",
     [](Application& a) {
       // 0xFFFFFFF0 + 0x10 is 2^32, which is reported as an overflow rather than as a window miss.
       code_segment(a).address = 0xFFFFFFF0;
       code_segment(a).memory_size = 0x10;
     },
     "segment address overflow"},
    {"file size equal to memory size", [](Application& a) { code_segment(a).memory_size = 8; }, ""},
    {"file size above memory size", [](Application& a) { code_segment(a).memory_size = 7; },
     "invalid segment on tile 0"},
    {"blob range ending at the blob's end",
     [](Application& a) {
       code_segment(a).blob_offset = 4;
       code_segment(a).file_size = 4;
     },
     ""},
    {"blob range past the blob's end", [](Application& a) { code_segment(a).blob_offset = 1; },
     "invalid segment on tile 0"},
    {"blob offset sum beyond 64 bits", [](Application& a) { code_segment(a).blob_offset = u64_max - 3; },
     "invalid segment on tile 0"},
    {"blob index equal to the blob count", [](Application& a) { code_segment(a).blob = a.blobs.size(); },
     "invalid segment on tile 0"},
    {"second tile's segment invalid", [](Application& a) { a.tiles[1].segments[0].address = 0; },
     "invalid segment on tile 1"},
    {"segments touching",
     [](Application& a) { a.tiles[1].segments.push_back(Segment{0x4C018, 8, 0, 0, 8, 5}); }, ""},
    {"second segment starting 4 bytes before the first's end",
     [](Application& a) { a.tiles[1].segments.push_back(Segment{0x4C014, 8, 0, 0, 8, 5}); },
     "overlapping segments on tile 1"},
    {"overlapping segments listed in reverse order",
     [](Application& a) {
       // Putting the overlapping segment first shows that overlaps are found in either list order.
       a.tiles[1].segments.insert(a.tiles[1].segments.begin(), Segment{0x4C014, 8, 0, 0, 8, 5});
     },
     "overlapping segments on tile 1"},
    {"empty segment inside another",
     [](Application& a) { a.tiles[1].segments.push_back(Segment{0x4C014, 0, 0, 0, 0, 5}); }, ""},
    {"same input and output name", [](Application& a) { a.outputs[0].name = "input"; },
     "empty or duplicate binding input"},
    {"duplicate weight name",
     [](Application& a) { a.weights.push_back(Binding{"runtime-completion", "u32", {1}, {}}); },
     "empty or duplicate binding runtime-completion"},
    {"empty binding name", [](Application& a) { a.inputs[0].name.clear(); }, "empty or duplicate binding "},
    {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[0].size = 1ull << 32; },
     "binding input slice is too large"},
    {"slice end beyond 32 bits",
     [](Application& a) {
       // As with segments, 0xFFFFFFF0 + 0x10 does not fit in 32 bits.
       a.outputs[0].slices[0].tile_address = 0xFFFFFFF0;
       a.outputs[0].slices[0].size = 0x10;
     },
     "binding address overflow"},
    {"slice on a tile without an image", [](Application& a) { a.inputs[0].slices[0].tile = 7; },
     "binding input references invalid tile memory"},
    {"slice below the window", [](Application& a) { a.outputs[0].slices[0].tile_address = 0x4BFFF; },
     "binding output references invalid tile memory"},
    {"slice ending past the window",
     [](Application& a) { a.outputs[0].slices[0].tile_address = 0xE8000 - 63; },
     "binding output references invalid tile memory"},
    {"slices overlapping a segment and each other",
     [](Application& a) { a.inputs[0].slices.push_back(RegionSlice{0, 0x53FC0, 0, 64}); }, ""},
    {"default host exchange", [](Application& a) { a.host_exchange = HostExchange{}; }, ""},
    {"duplicate page index", [](Application& a) { a.host_exchange.pages.push_back(HostPage{1, 4096}); },
     "invalid host page table"},
    {"attach order naming a missing page", [](Application& a) { a.host_exchange.attach_order.push_back(7); },
     "invalid host page table"},
    {"attach order missing a page", [](Application& a) { a.host_exchange.attach_order = {1}; }, ""},
    {"command offset 4092", [](Application& a) { a.host_exchange.command_offset = 4092; }, ""},
    {"command offset 4093", [](Application& a) { a.host_exchange.command_offset = 4093; },
     "invalid host startup protocol"},
    {"command offset beyond 64 bits", [](Application& a) { a.host_exchange.command_offset = u64_max - 1; },
     "invalid host startup protocol"},
    {"missing command page", [](Application& a) { a.host_exchange.command_page = 2; },
     "invalid host startup protocol"},
    {"command offset 4093 without calls",
     [](Application& a) {
       // With no calls, neither the missing command page 9 nor offset 4093 is rejected.
       a.host_exchange.calls.clear();
       a.host_exchange.command_offset = 4093;
       a.host_exchange.command_page = 9;
     },
     ""},
    {"input slice on a missing page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 3; },
     "host call graph references missing page"},
    {"output slice on a missing page", [](Application& a) { a.host_exchange.calls[0].outputs[0].page = 3; },
     "host call graph references missing page"},
    {"host slice ending at the page end",
     [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = 4096 - 64; }, ""},
    {"host slice a byte past the page end",
     [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = 4096 - 63; },
     "host call graph exceeds page bounds"},
    {"host slice end beyond 64 bits",
     [](Application& a) {
       a.host_exchange.calls[0].inputs[0].page_offset = 8;
       // 8 + (u64_max - 3) wraps past 64 bits and is caught as a bounds failure.
       a.host_exchange.calls[0].inputs[0].size = u64_max - 3;
     },
     "host call graph exceeds page bounds"},
    // The first failing check wins.
    {"no tiles and a bad config write",
     [](Application& a) {
       a.tiles.clear();
       a.device_config_writes[0].offset = 1;
     },
     "application has no tiles"},
    {"bad config write and a duplicate tile",
     [](Application& a) {
       a.device_config_writes[0].offset = 1;
       a.tiles[1].physical_tile = 0;
     },
     "unaligned or duplicate device configuration write"},
    {"overlapping segments and a later invalid segment",
     [](Application& a) {
       a.tiles[0].segments.push_back(Segment{0x4C010, 8, 0, 0, 8, 5});
       a.tiles[1].segments[0].blob = 9;
     },
     "overlapping segments on tile 0"},
    {"bad binding and a bad page table",
     [](Application& a) {
       a.inputs[0].slices[0].tile = 9;
       a.host_exchange.pages.push_back(HostPage{0, 1});
     },
     "binding input references invalid tile memory"},
};

class ValidateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateTest, ReportsTheFirstFailedCheck) {
  Application app = small_package();
  GetParam().change(app);
  // Comparing with a copy taken before the call proves validate does not change the package.
  const Application before = app;
  const auto result = app.validate();
  EXPECT_EQ(app, before);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PackageError::invalid(GetParam().message));
    // The display text is the Invalid prefix followed by the row's message.
    EXPECT_EQ(result.error().message(), "invalid package: " + GetParam().message);
  }
}

// Each row runs as its own test case, and failures are reported by row name through PrintTo.
INSTANTIATE_TEST_SUITE_P(Packages, ValidateTest, ::testing::ValuesIn(cases));

// One default tile with no segments is valid; the fixture row that clears segments leaves tile 0
// intact.
TEST(Validate, OneTileWithoutSegmentsIsAPackage) {
  Application app;
  app.tiles.push_back(TileImage{});
  EXPECT_TRUE(app.validate().has_value());
}

}  // namespace
}  // namespace qor_package
