/*
 * Tests the byte checks and payload helpers used by the host transfer runs. assert_transfer_eq
 * returns a value when both byte vectors match, and otherwise an error whose message gives either
 * the two lengths or the first differing index with both bytes as two-digit lowercase hex.
 * test_payload draws bytes of the asked length, and payload_words and quadrupled_first_word read
 * them as little-endian 32-bit words.
 */
#include <qor/host_e2e/transfer_check.hpp>

#include <qor/host_e2e/payload.hpp>

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AssertTransferEq, EqualBytesPass) {
  EXPECT_TRUE(assert_transfer_eq(Bytes{1, 2, 3}, Bytes{1, 2, 3}).has_value());
  EXPECT_TRUE(assert_transfer_eq(Bytes{}, Bytes{}).has_value());
}

TEST(AssertTransferEq, ReportsTheFailure) {
  const struct {
    Bytes actual;
    Bytes expected;
    const char* message;
  } cases[] = {
      {{1, 2}, {1, 2, 3}, "host transfer length mismatch: actual 2 bytes, expected 3 bytes"},
      {{}, {0}, "host transfer length mismatch: actual 0 bytes, expected 1 bytes"},
      {{0x0a, 0xA5, 0x00}, {0x0a, 0x0b, 0xff}, "host transfer mismatch at byte 1: actual=0xa5, expected=0x0b"},
      {{0x00}, {0xff}, "host transfer mismatch at byte 0: actual=0x00, expected=0xff"},
  };
  // ASSERT_FALSE ends the test before error() would be read from a passing result.
  for (const auto& c : cases) {
    const auto result = assert_transfer_eq(c.actual, c.expected);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(Payload, HasTheLengthAskedForAndDiffersBetweenDraws) {
  EXPECT_TRUE(test_payload(0).empty());
  const auto first = test_payload(4096);
  EXPECT_EQ(first.size(), 4096u);
  // Two 4 KiB draws agree only if the generator was seeded the same.
  EXPECT_NE(first, test_payload(4096));
  EXPECT_EQ(test_payload(13).size(), 13u);
}

TEST(Payload, WordsAreLittleEndianAndDropAShortTail) {
  // Bytes 01 02 03 04 give 0x04030201; the ninth byte, 0xEE, has no full word and is dropped.
  EXPECT_EQ(payload_words(Bytes{0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}),
            (std::vector<std::uint32_t>{0x04030201, 0xDDCCBBAA}));
  EXPECT_TRUE(payload_words(Bytes{1, 2, 3}).empty());
}

TEST(Payload, ComputeRelayExpectsFourTimesTheFirstWord) {
  EXPECT_EQ(quadrupled_first_word(Bytes{0x01, 0x00, 0x00, 0x00, 0x99}), (Bytes{0x04, 0x00, 0x00, 0x00}));
  // Wraps modulo 2^32: 0x40000001 x 4 = 0x100000004.
  EXPECT_EQ(quadrupled_first_word(Bytes{0x01, 0x00, 0x00, 0x40}), (Bytes{0x04, 0x00, 0x00, 0x00}));
  // 0xFFFFFFFF x 4 = 0x3FFFFFFFC, whose low 32 bits, 0xFFFFFFFC, come out little-endian as FC FF
  // FF FF.
  EXPECT_EQ(quadrupled_first_word(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0xFC, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace qor_host_e2e
