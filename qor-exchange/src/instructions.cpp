// Checked instruction encoders and the cycle advance of a word.
#include <qor/exchange/instructions.hpp>

#include "word_classes.hpp"

namespace qor_exchange {
namespace {

// Register fields are checked against 0 to 15.
constexpr std::uint8_t max_register = 15;

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (reg > max_register) return std::unexpected(ExchangeError::schedule("branch register"));
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  // The immediate must fit 20 bits.
  if (reg > max_register || immediate >= 0x100000u) {
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  }
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (reg > max_register) return std::unexpected(ExchangeError::schedule("put source register"));
  // The register goes in from bit 20 and the special id in the low byte.
  return 0x43008000u | std::uint32_t{reg} << 20 | special;
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  // Example: 2 words in direction 3 from word 0x400 give 0x78000000 | 1 << 21 | 0x2000 | 3 =
  // 0x78202003.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

// The number of cycles a word takes: a delay class gives its cycle field plus one, and a send
// gives its word count.
std::uint32_t instruction_advance(std::uint32_t instruction) noexcept {
  for (const detail::DelayClass& timed : detail::delay_classes) {
    if (timed.word.contains(instruction)) return timed.cycle_field(instruction) + 1;
  }
  // A send_off carries its 12-bit count less one split over two fields.
  if (detail::send_off_word.contains(instruction)) {
    // Example: low field 5 and high field 2 give (5 | 2 << 6) + 1 = 134.
    return (((instruction >> 21) & 0x3Fu) | ((instruction >> 14) & 0x3Fu) << 6) + 1;
  }
  if (detail::send_word.contains(instruction)) return ((instruction >> 21) & 0x3Fu) + 1;
  // Any other word does not advance the cycle count.
  return 0;
}

}  // namespace qor_exchange
