// Checked instruction encoders and the cycle advance of a word.
#include <qor/exchange/instructions.hpp>

namespace qor_exchange {
namespace {

// The words that take time on an exchange timeline. A word's advance is its
// cycle field plus one; the first entry whose mask matches decides.
struct TimedWord {
  std::uint32_t mask;
  std::uint32_t match;
  std::uint32_t (*cycle_field)(std::uint32_t word);
};

constexpr TimedWord timed_words[] = {
    {0xFFF80000u, 0x40A00000u, [](std::uint32_t w) { return w & 0x7FFFFu; }},          // delay
    {0xFC000000u, 0x60000000u, [](std::uint32_t w) { return (w >> 19) & 0x7Fu; }},     // PIC delay
    {0xFC000000u, 0x64000000u, [](std::uint32_t w) { return (w >> 14) & 0xFFFu; }},    // XPIC delay
    {0xF8000000u, 0x70000000u,                                                         // send_off
     [](std::uint32_t w) { return ((w >> 21) & 0x3Fu) | ((w >> 14) & 0x3Fu) << 6; }},
    {0xF8000000u, 0x78000000u, [](std::uint32_t w) { return (w >> 21) & 0x3Fu; }},     // send
};

constexpr std::uint8_t max_register = 15;

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (reg > max_register) return std::unexpected(ExchangeError::schedule("branch register"));
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (reg > max_register || immediate >= 0x100000u) {
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  }
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (reg > max_register) return std::unexpected(ExchangeError::schedule("put source register"));
  return 0x43008000u | std::uint32_t{reg} << 20 | special;
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) noexcept {
  for (const TimedWord& timed : timed_words) {
    if ((instruction & timed.mask) == timed.match) return timed.cycle_field(instruction) + 1;
  }
  return 0;
}

}  // namespace qor_exchange
