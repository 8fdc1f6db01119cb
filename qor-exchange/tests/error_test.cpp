/*
 * Pins ExchangeError's text forms: for each case the message, the debug form, and the streamed
 * output, which must equal the message. It then checks the debug form's escaping and equality by
 * both case and payload.
 */
#include <qor/exchange/error.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <sstream>

namespace qor_exchange {
namespace {

struct ErrorCase {
  ExchangeError error;
  const char* message;
  const char* debug;
};

TEST(ExchangeError, DisplayAndDebugForms) {
  // Address messages print lowercase hex, while debug forms print decimal: 0x50002 is 327682.
  const ErrorCase cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x50002), "tile address 0x50002 is not encodable", "Address(327682)"},
      {ExchangeError::address(0xABCDEF0), "tile address 0xabcdef0 is not encodable", "Address(180150000)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.message);
  }
}

TEST(ExchangeError, DebugFormEscapesItsText) {
  // Quotes, backslashes and the newline come out escaped inside the quoted text.
  EXPECT_EQ(ExchangeError::schedule("a \"b\"\\c\n").debug(), R"(Schedule("a \"b\"\\c\n"))");
}

TEST(ExchangeError, EqualityComparesCaseAndPayload) {
  // Two schedule errors with the same text compare equal, so the payload text takes part in
  // equality.
  EXPECT_EQ(ExchangeError::schedule("sender delay"), ExchangeError::schedule("sender delay"));
  EXPECT_NE(ExchangeError::schedule("sender delay"), ExchangeError::schedule("multicast start cycle"));
  // Equal payloads under different cases still differ.
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
  EXPECT_NE(ExchangeError::address(4), ExchangeError::address(8));
}

}  // namespace
}  // namespace qor_exchange
