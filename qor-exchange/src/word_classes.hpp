// The classes of timed instruction words, shared by the cycle advance, the
// program builder and the row patches. A word belongs to a class when
// (word AND mask) = match; the classes do not overlap.
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>

namespace qor_exchange::detail {

struct WordClass {
  std::uint32_t mask;
  std::uint32_t match;

  constexpr bool contains(std::uint32_t word) const { return (word & mask) == match; }
};

inline constexpr WordClass send_word{0xF8000000u, 0x78000000u};
inline constexpr WordClass send_off_word{0xF8000000u, 0x70000000u};

// A delay-like word lasts its cycle field plus one cycle.
struct DelayClass {
  WordClass word;
  unsigned cycle_shift;
  std::uint32_t cycle_mask;  // the cycle field's width, unshifted
  StaticText overflow;       // refusal of an advance the field cannot hold

  constexpr std::uint32_t cycle_field(std::uint32_t w) const { return (w >> cycle_shift) & cycle_mask; }
};

inline constexpr DelayClass delay_word{{0xFFF80000u, 0x40A00000u}, 0, 0x7FFFFu, "delay advance overflow"};
inline constexpr DelayClass pic_delay_word{{0xFC000000u, 0x60000000u}, 19, 0x7Fu, "PIC delay advance overflow"};
inline constexpr DelayClass xpic_delay_word{{0xFC000000u, 0x64000000u}, 14, 0xFFFu, "XPIC delay advance overflow"};
inline constexpr DelayClass delay_classes[] = {delay_word, pic_delay_word, xpic_delay_word};

}  // namespace qor_exchange::detail
