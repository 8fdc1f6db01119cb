/*
 * Checks the instruction encoders against fixed words and against instruction_advance, the number
 * of cycles a word takes. Delays, PIC and XPIC delays and sends advance by their count field plus
 * one, while the other words shown advance by zero. The unchecked encoders mask out-of-range
 * fields silently. The checked encode_* forms return std::expected and refuse an out-of-range
 * operand with a schedule error naming it.
 */
#include <qor/exchange/instructions.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <cstdint>

namespace qor_exchange {
namespace {

// word is the encoder's output, expected is its exact bits, and advance is what
// instruction_advance must return for it.
struct WordCase {
  const char* what;
  std::uint32_t word;
  std::uint32_t expected;
  std::uint32_t advance;
};

TEST(Instructions, PlainEncodersAndAdvance) {
  // Fields are masked, not checked. delay(0x80000) drops to delay(0) and so advances 1, and
  // delay_pic(0x80, 2, 0x40000) loses every field, leaving 0x60000000 with advance 1. In each
  // timed case the advance is the count plus one, e.g. delay(139) takes 140 cycles.
  const WordCase cases[] = {
      {"sans 0", sans(0), 0x40C00000, 0},
      {"sans 1", sans(1), 0x40C00001, 0},
      {"br_m 10 is the return word", br_m(10), 0x43A00000, 0},
      {"br_m 0", br_m(0), 0x43000000, 0},
      {"setzi_m 8", setzi_m(8, 0xFFFFF), 0x198FFFFF, 0},
      {"put_special_from_m8 0xA6", put_special_from_m8(0xA6), 0x438080A6, 0},
      {"put_special_from_m8 0xA0", put_special_from_m8(0xA0), 0x438080A0, 0},
      {"delay wraps its field", delay(0x80000), 0x40A00000, 1},
      {"largest delay", delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {"delay 139", delay(139), 0x40A0008B, 140},
      {"send_off 4096 words", send_off(4095, 3, 0), 0x77EFC003, 4096},
      {"send_off 2 words", send_off(1, 3, 0), 0x70200003, 2},
      {"send_off 36 words", send_off(35, 1, 0), 0x74600001, 36},
      {"send_off masks its base", send_off(0, 0, 0xFFFF), 0x70003FF8, 1},
      {"XPIC 112", delay_xpic(112, 0, 0), 0x641C0000, 113},
      {"XPIC operand 0x640", delay_xpic(0, 0, 0x640), 0x64000640, 1},
      {"largest XPIC", delay_xpic(0xFFF, 1, 0x1FFF), 0x67FFFFFF, 4096},
      {"PIC 51", delay_pic(51, 0, 0), 0x61980000, 52},
      {"largest PIC", delay_pic(0x7F, 1, 0x3FFFF), 0x63FFFFFF, 128},
      {"PIC masks its fields", delay_pic(0x80, 2, 0x40000), 0x60000000, 1},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.word, c.expected);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(Instructions, UntimedWordsTakeNoCycles) {
  // None of these words count cycles, including 0x40A80000, which differs from delay(0) only in
  // bit 19.
  for (const std::uint32_t word : {exchange_entry_word, sans_0, sans_1, sync_0, sync_1, sync_7, sync_15, return_word,
                                   0u, 0x198FFFFFu, 0x438080A6u, 0x40A80000u}) {
    EXPECT_EQ(instruction_advance(word), 0u) << std::hex << word;
  }
}

TEST(Instructions, SendAdvanceIsItsWordCount) {
  EXPECT_EQ(instruction_advance(*encode_send(63, 7, 0x3FFFF)), 64u);
  EXPECT_EQ(instruction_advance(*encode_send(0, 1, 0)), 1u);
}

struct CheckedCase {
  const char* what;
  std::expected<std::uint32_t, ExchangeError> result;
  std::expected<std::uint32_t, ExchangeError> expected;
};

// Limits shown: a send takes at most 64 words (count 63), direction 7 and base 0x3FFFF. setzi
// takes an immediate below 0x100000 and a register up to 15. Put and branch registers go up to 15,
// and put accepts any 8-bit special.
TEST(Instructions, CheckedEncoders) {
  const auto refused = [](StaticText text) { return std::unexpected(ExchangeError::schedule(text)); };
  const CheckedCase cases[] = {
      {"largest send", encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF},
      {"one-word send", encode_send(0, 1, 0), 0x78000001},
      {"send of 65 words", encode_send(64, 7, 0), refused("send instruction operand")},
      {"send direction 8", encode_send(0, 8, 0), refused("send instruction operand")},
      {"send base 0x40000", encode_send(0, 1, 0x40000), refused("send instruction operand")},
      {"setzi", encode_setzi_m(8, 0xFFFFF), 0x198FFFFF},
      {"setzi register 15", encode_setzi_m(15, 0), 0x19F00000},
      {"setzi immediate 0x100000", encode_setzi_m(8, 0x100000), refused("setzi operand")},
      {"setzi register 16", encode_setzi_m(16, 0), refused("setzi operand")},
      {"put from register 8", encode_put_special_m(0xA6, 8), 0x438080A6},
      {"put any special", encode_put_special_m(0xFF, 0), 0x430080FF},
      {"put from register 16", encode_put_special_m(0xA0, 16), refused("put source register")},
      {"branch register 10", encode_br_m(10), 0x43A00000},
      {"branch register 15", encode_br_m(15), 0x43F00000},
      {"branch register 16", encode_br_m(16), refused("branch register")},
  };
  for (const CheckedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
}

}  // namespace
}  // namespace qor_exchange
