// Encoders for the tile instruction words the host stack writes itself:
// exchange sends and timed delays, the sync and sans control words, and the
// setzi, put-special and branch words of generated control code.
//
// Plain encoders shift and mask their operands and never fail; checked
// encoders (encode_*) refuse an operand that does not fit. instruction_advance
// tells how many cycles a word occupies on an exchange program's timeline.
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>
#include <expected>

namespace qor_exchange {

// Literal words shared by exchange rows, host programs and control code.
inline constexpr std::uint32_t sync_0 = 0x41800000;               // ends every host target program body
inline constexpr std::uint32_t sync_1 = 0x41800001;               // idle row and follower block
inline constexpr std::uint32_t exchange_entry_word = 0x41800003;  // sync 3: word 0 of every exchange row
inline constexpr std::uint32_t sync_7 = 0x41800007;               // host target entry, host operation exit
inline constexpr std::uint32_t sync_15 = 0x4180000F;              // host request (XREQ owner) entry
inline constexpr std::uint32_t sans_0 = 0x40C00000;               // idle row
inline constexpr std::uint32_t sans_1 = 0x40C00001;               // follower block
inline constexpr std::uint32_t return_word = 0x43A00000;          // branch to register 10

// Plain encoders.

constexpr std::uint32_t sans(std::uint8_t selector) noexcept { return 0x40C00000u | selector; }

// The register is not checked; values above 15 spill into the opcode bits.
constexpr std::uint32_t br_m(std::uint8_t reg) noexcept { return 0x43000000u | std::uint32_t{reg} << 20; }

// Neither operand is checked or masked.
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return 0x19000000u | std::uint32_t{reg} << 20 | immediate;
}

// Put register 8 into a special register.
constexpr std::uint32_t put_special_from_m8(std::uint8_t special) noexcept { return 0x43808000u | special; }

// Lasts (cycles AND 0x7FFFF) + 1 cycles; only the low 19 bits are kept.
constexpr std::uint32_t delay(std::uint32_t cycles) noexcept { return 0x40A00000u | (cycles & 0x7FFFFu); }

// PIC delay: cycle count a (7 bits), flag b, operand c (18 bits).
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x60000000u | (a & 0x7Fu) << 19 | (b & 1u) << 18 | (c & 0x3FFFFu);
}

// XPIC delay: cycle count a (12 bits), flag b, operand c (13 bits).
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x64000000u | (a & 0xFFFu) << 14 | (b & 1u) << 13 | (c & 0x1FFFu);
}

// Continues the previous send for count_minus_one + 1 words; the 12-bit count
// is split into bits 21 to 26 (low half) and 14 to 19 (high half).
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) noexcept {
  return 0x70000000u | (count_minus_one & 0x3Fu) << 21 | ((count_minus_one >> 6) & 0x3Fu) << 14 |
         (base_word & 0x7FFu) << 3 | (direction & 7u);
}

// Checked encoders: Schedule with a short operand text when an operand does not fit.

// Register at most 15, else "branch register".
std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
// Register at most 15 and immediate below 0x100000, else "setzi operand".
std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
// Register at most 15, else "put source register"; any 8-bit special.
std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg);
// Send of count_minus_one + 1 words (at most 64) from tile word address
// base_word (at most 0x3FFFF), direction at most 7, else "send instruction operand".
std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word);

// Cycles the word occupies on an exchange timeline: a delay of n lasts n + 1,
// a send of k words lasts k; control words and anything else take 0.
std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;

}  // namespace qor_exchange
