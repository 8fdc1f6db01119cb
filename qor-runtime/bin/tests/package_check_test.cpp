#include <qor/host_e2e/package_check.hpp>

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One tile (physical 2) whose segment at 0x53000 draws 6 file bytes from the
// middle of a shared blob; the blob's bytes after them belong to no segment.
qor_package::Application package_with_segment() {
  qor_package::Application package;
  const auto blob = package.add_blob({0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  package.tiles.push_back({2, 0x4C010, 0, 0x58040, {{0x4C010, 4, blob, 0, 4, 5}, {0x53000, 8, blob, 1, 6, 3}}});
  return package;
}

const qor_package::RegionSlice output_slice{2, 0x53000, 0, 8};

TEST(PackageCheck, PassesWhenTheSegmentCarriesTheBytes) {
  EXPECT_TRUE(check_preloaded_output(package_with_segment(), output_slice, Bytes{1, 2, 3, 4}).has_value());
}

TEST(PackageCheck, ShowsBothSequencesOrNamesWhatIsMissing) {
  const struct {
    const char* label;
    qor_package::RegionSlice slice;
    Bytes expected;
    const char* message;
  } cases[] = {
      {"different bytes", output_slice, {1, 2, 9, 4},
       "package check: tile 2 segment at 0x53000 holds 0x01, 0x02, 0x03, 0x04, expected 0x01, 0x02, 0x09, 0x04"},
      // The seventh blob byte is past the segment's file bytes.
      {"past the file bytes", output_slice, {1, 2, 3, 4, 5, 6, 7},
       "package check: tile 2 segment at 0x53000 holds 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, expected 0x01, 0x02, "
       "0x03, 0x04, 0x05, 0x06, 0x07"},
      {"no such tile", {3, 0x53000, 0, 8}, {1}, "package check: the package has no image of tile 3"},
      {"no such segment", {2, 0x52000, 0, 8}, {1}, "package check: tile 2 has no segment at 0x52000"},
  };
  for (const auto& c : cases) {
    const auto result = check_preloaded_output(package_with_segment(), c.slice, c.expected);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().message, c.message) << c.label;
  }
}

}  // namespace
}  // namespace qor_host_e2e
