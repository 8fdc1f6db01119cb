// Exchange planning: the sender row and the receiver rows of one exchange.
//
// A sender row waits S cycles, sends up to 64 words and continues with a
// send_off for the rest. A receiver row connects its mux to the sender at the
// receive cycle R = S + time_to_mux, disconnects after the words have passed,
// and sets its landing pointer (the PIC delay) no later than 52 + P cycles
// after R, P being twice the receiver's row; a closing delay keeps the row
// alive until the landed words are committed.
#include <qor/exchange/instructions.hpp>
#include <qor/exchange/timing.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/log.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qor_exchange {
namespace {

// Every receive of a point-to-point exchange lands at this cycle.
constexpr std::int32_t point_receive_cycle = 112;
// Operand of an XPIC delay that disconnects the receive mux.
constexpr std::uint32_t mux_disconnect = 0x640;
// Bits 14 and 16 of a PIC operand, which every patched landing carries.
constexpr std::uint32_t landing_flags = 0x14000;
// The widest start and receive cycle a 12-bit XPIC field carries.
constexpr std::uint32_t max_cycle_field = 0xFFF;
constexpr std::uint32_t words_per_send = 64;
constexpr std::uint32_t multicast_direction = 3;
// Word 0 of an unfinalised point-to-point receiver row: the index of the
// word whose operand takes the sender's id.
constexpr std::uint32_t point_receiver_patch_index = 1;

class RowWriter {
 public:
  void push(std::uint32_t word) { row_.at(size_++) = word; }
  const ExchangeRow& row() const { return row_; }

 private:
  ExchangeRow row_{};
  std::size_t size_ = 0;
};

std::expected<ExchangeRow, ExchangeError> sender_row(std::uint32_t start, std::uint32_t count,
                                                     std::uint32_t send_direction,
                                                     std::uint32_t overflow_direction) {
  RowWriter writer;
  writer.push(exchange_entry_word);
  if (start >= 1) writer.push(delay(start - 1));
  const auto send = encode_send(std::min(count, words_per_send) - 1, send_direction, 0);
  if (!send) return std::unexpected(send.error());
  writer.push(*send);
  if (count > words_per_send) writer.push(send_off(count - words_per_send - 1, overflow_direction, 0));
  // A very early, very short send still lasts six cycles.
  const std::int64_t tail = 5 - std::int64_t{start} - std::int64_t{count};
  if (tail >= 0) writer.push(delay(static_cast<std::uint32_t>(tail)));
  writer.push(return_word);
  return writer.row();
}

// The receiver row's words after its connecting XPIC delay. `landing` is ORed
// into the PIC operand (0x14000 in multicast rows, 0 until patched in
// point-to-point rows).
void push_receiver_body(RowWriter& writer, std::uint32_t count, std::uint32_t phase, std::uint32_t landing,
                        bool multicast) {
  if (count == 1 && multicast) {
    writer.push(delay_pic(phase + 51, 0, 0) | landing);
    writer.push(delay(5));
  } else if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, mux_disconnect));
    writer.push(delay_pic(51 - count + phase, 0, 0) | landing);
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, 0) | landing);
    writer.push(delay_xpic(0, 0, mux_disconnect));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, 0) | landing);
    writer.push(delay_xpic(count - 53, 0, mux_disconnect));
    writer.push(delay(56));
  }
  writer.push(return_word);
}

std::uint32_t receiver_phase(std::uint32_t receiver_physical) { return (receiver_physical >> 6) * 2; }

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int64_t start = std::int64_t{point_receive_cycle} - time_to_mux(*sender, *receiver);
  if (start - 1 < -1 || start - 1 > 0x7FFFF) return std::unexpected(ExchangeError::schedule("sender delay"));

  Plan plan;
  auto sender_words = sender_row(static_cast<std::uint32_t>(start), count, send_direction, send_direction);
  if (!sender_words) return std::unexpected(sender_words.error());
  plan.sender = *sender_words;

  RowWriter writer;
  writer.push(point_receiver_patch_index);
  writer.push(exchange_entry_word);
  writer.push(delay_xpic(point_receive_cycle, 0, 0));
  push_receiver_body(writer, count, receiver_phase(*receiver), 0, false);
  plan.receiver = writer.row();

  QOR_LOG_DEBUG("qor_exchange", "assembled point-to-point exchange", {"sender_logical", sender_logical},
                {"receiver_logical", receiver_logical}, {"count", count});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());

  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::vector<std::uint16_t> receivers;
  std::vector<std::int32_t> mux_times;
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t logical = receiver_logical[i];
    const auto earlier = receiver_logical.first(i);
    const auto receiver = physical(logical);
    if (logical == sender_logical || std::ranges::find(earlier, logical) != earlier.end() || !receiver) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    receivers.push_back(*receiver);
    mux_times.push_back(time_to_mux(*sender, *receiver));
  }

  // The earliest start at which no receive cycle is negative.
  const std::int32_t natural_start = std::max(-std::ranges::min(mux_times), 0);
  std::uint32_t start = 0;
  if (__builtin_add_overflow(static_cast<std::uint32_t>(natural_start), schedule_offset, &start) ||
      start > max_cycle_field) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }

  const std::uint32_t send_direction = receivers.size() == 1 ? direction(*sender, receivers.front())
                                                             : multicast_direction;
  MulticastPlan plan;
  auto sender_words = sender_row(start, count, send_direction, multicast_direction);
  if (!sender_words) return std::unexpected(sender_words.error());
  plan.sender = *sender_words;

  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int64_t receive_cycle = std::int64_t{start} + mux_times[i];
    if (receive_cycle < 0 || receive_cycle > max_cycle_field) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    RowWriter writer;
    writer.push(exchange_entry_word);
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, *sender));
    push_receiver_body(writer, count, receiver_phase(receivers[i]), landing_flags, true);
    plan.receivers.push_back(writer.row());
  }

  QOR_LOG_DEBUG("qor_exchange", "assembled multicast exchange", {"sender_logical", sender_logical},
                {"receiver_logical", qor_log::Display{fmt::format("{}", receiver_logical)}}, {"count", count},
                {"schedule_offset", schedule_offset});
  return plan;
}

}  // namespace qor_exchange
