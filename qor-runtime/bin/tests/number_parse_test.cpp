/*
 * Table-driven tests for the number parsers. Each NumberCase pairs an input text with either the
 * expected value or the ParseError kind, and expect_parse checks one parse result against it. The
 * decimal cases show that a single leading '+' is accepted, but spaces, '-', a doubled sign and a
 * hex prefix are not. The hex cases show that "0x" may repeat and may be followed by '+', while
 * "0X" is rejected. A tile list splits at every comma, and an empty field reports Empty.
 */
#include <qor/host_e2e/number_parse.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace qor_host_e2e {
namespace {

using Kind = ParseError::Kind;

struct NumberCase {
  const char* text;
  // Which variant alternative is set decides whether the case expects a value or a failure;
  // uint64_t holds the largest value any parser here returns.
  std::variant<std::uint64_t, Kind> expected;
};

// Lets gtest name a failing parameter by its quoted text.
void PrintTo(const NumberCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

// A parse result against the case: the value, or the kind of fault.
template <class Result>
void expect_parse(const Result& result, const NumberCase& c) {
  if (const auto* value = std::get_if<std::uint64_t>(&c.expected)) {
    // ASSERT returns before *result is read when parsing failed unexpectedly, and it shows the
    // error's debug text.
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(*result, *value);
  } else {
    // gtest evaluates the streamed *result only when this assertion fails, which is when result
    // holds a value.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().kind, std::get<Kind>(c.expected));
  }
}

class DecimalU32 : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalU32, ParsesOrNamesTheFault) {
  expect_parse(parse_decimal_u32(GetParam().text), GetParam());
}

// "4294967296" is 2^32, one past the u32 maximum, so it gives TooLarge; the 23-digit case also
// gives TooLarge rather than a wrapped value.
INSTANTIATE_TEST_SUITE_P(Cases, DecimalU32,
                         ::testing::Values(NumberCase{"64", 64u}, NumberCase{"+64", 64u}, NumberCase{"0", 0u},
                                           NumberCase{"007", 7u}, NumberCase{"4294967295", 4294967295u},
                                           NumberCase{"", Kind::Empty}, NumberCase{"+", Kind::InvalidDigit},
                                           NumberCase{" 64", Kind::InvalidDigit},
                                           NumberCase{"64 ", Kind::InvalidDigit},
                                           NumberCase{"-1", Kind::InvalidDigit},
                                           NumberCase{"++1", Kind::InvalidDigit},
                                           NumberCase{"0x10", Kind::InvalidDigit},
                                           NumberCase{"4294967296", Kind::TooLarge},
                                           NumberCase{"99999999999999999999999", Kind::TooLarge}));

// 65535 is the largest 16-bit value; 65536 is one past it.
TEST(DecimalU16, StopsAtSixteenBits) {
  EXPECT_EQ(parse_decimal_u16("65535"), 65535);
  EXPECT_EQ(parse_decimal_u16("65536").error().kind, Kind::TooLarge);
}

class HexAddress : public ::testing::TestWithParam<NumberCase> {};

TEST_P(HexAddress, ParsesOrNamesTheFault) {
  expect_parse(parse_hex_address(GetParam().text), GetParam());
}

// "ffffffff" is the largest accepted address; "100000000" has nine hex digits, which is 2^32, so
// it is TooLarge.
INSTANTIATE_TEST_SUITE_P(Cases, HexAddress,
                         ::testing::Values(NumberCase{"0x53000", 0x53000u}, NumberCase{"53000", 0x53000u},
                                           NumberCase{"0x0x53000", 0x53000u}, NumberCase{"0xabcDEF", 0xABCDEFu},
                                           NumberCase{"+53000", 0x53000u}, NumberCase{"0x+53000", 0x53000u},
                                           NumberCase{"ffffffff", 0xFFFFFFFFu},
                                           NumberCase{"0X53000", Kind::InvalidDigit},
                                           NumberCase{"0x", Kind::Empty}, NumberCase{"", Kind::Empty},
                                           NumberCase{"0x53000 ", Kind::InvalidDigit},
                                           NumberCase{"53g00", Kind::InvalidDigit},
                                           NumberCase{"100000000", Kind::TooLarge}));

// Each entry goes through the 16-bit limit, so 65536 fails. An empty field fails with Empty,
// whether it sits between commas ("3,,5") or at the end ("3,").
TEST(TileList, SplitsAtEveryComma) {
  EXPECT_EQ(parse_tile_list("3,5"), (std::vector<std::uint16_t>{3, 5}));
  EXPECT_EQ(parse_tile_list("+7"), (std::vector<std::uint16_t>{7}));
  EXPECT_EQ(parse_tile_list("").error().kind, Kind::Empty);
  EXPECT_EQ(parse_tile_list("3,,5").error().kind, Kind::Empty);
  EXPECT_EQ(parse_tile_list("3,").error().kind, Kind::Empty);
  EXPECT_EQ(parse_tile_list("3, 5").error().kind, Kind::InvalidDigit);
  EXPECT_EQ(parse_tile_list("3,65536").error().kind, Kind::TooLarge);
}

}  // namespace
}  // namespace qor_host_e2e
