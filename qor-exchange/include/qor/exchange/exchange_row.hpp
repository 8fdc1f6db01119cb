// Exchange rows: the fixed-size tile programs one exchange is planned as, one
// sender row and one receiver row per destination. Rows are built with zero
// buffer addresses; the lowering writes the source and destination addresses
// in with the patch functions here, and turns a point-to-point receiver row
// into its executable form with finalize_point_receiver.
#pragma once

#include <qor/exchange/error.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

namespace qor_exchange {

// Nine instruction words: word 0 is the exchange entry word, the body runs
// from word 1 up to the first return word, the words after it are zero.
using ExchangeRow = std::array<std::uint32_t, 9>;

// A point-to-point exchange. The receiver row is unfinalised: word 0 is the
// patch index 1 and words 1 to 8 are the executable row's first 8 words.
struct Plan {
  ExchangeRow sender{};
  ExchangeRow receiver{};

  friend bool operator==(const Plan&, const Plan&) = default;
};

// A multicast exchange: one receiver row per receiver, in the order given.
struct MulticastPlan {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// The executable receiver row: words 1 to 8 of the unfinalised row and a zero,
// with the operand of the word named by the patch index (the first XPIC
// delay) set to the sender's physical id. Schedule "point receiver patch
// index" when the index is 8 or more or the id above 0x1FFF.
std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                 std::uint16_t source_physical);

// Writes the source buffer's byte address into the row's send word. Address
// when it is not 4-aligned, its word address exceeds 0x3FFFF, or the row has
// no send word. On error the row is unchanged.
std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address);

// Writes the destination's receive-window word offset into the row's PIC
// delay. Address when the address is not 4-aligned or lies outside 0x50000 to
// 0x57FFC, or the row has no PIC delay. On error the row is unchanged.
std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address);

}  // namespace qor_exchange
