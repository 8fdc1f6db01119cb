// Joins one tile's exchange rows of an epoch into one straight-line program:
// the exchange entry word, the row bodies in order, a padding delay up to the
// epoch's common horizon, and the return word. Every row counts its cycles
// from the epoch start, so a row appended after others has its first timed
// word shortened by the cycles already used; its events keep their cycles.
#pragma once

#include <qor/exchange/error.hpp>
#include <qor/exchange/exchange_row.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace qor_exchange {

class PlanProgramBuilder {
 public:
  // The empty program: the exchange entry word alone, no cycles used.
  PlanProgramBuilder();

  // Appends the body of a row (words 1 up to its first return word). A row
  // after timed words must start strictly later than they end. A refused row
  // leaves the builder unchanged.
  std::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);

  // The finished program: padded with one delay up to `horizon` cycles and
  // ended with the return word. Consumes the builder.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;

  // The epoch cycle at which the tile's last event so far ends.
  std::uint32_t event_cycles() const noexcept { return event_cycles_; }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

// The sum of the words' cycle advances ("plan event horizon overflow" when it
// does not fit 32 bits).
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

// Makes a delay, PIC delay or XPIC delay word last exactly `advance` cycles,
// keeping its flag and operand fields. On error the word is unchanged.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

}  // namespace qor_exchange
