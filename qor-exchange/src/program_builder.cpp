// Joining one tile's exchange rows of an epoch into one program.
#include <qor/exchange/instructions.hpp>
#include <qor/exchange/program_builder.hpp>

#include <algorithm>

#include "word_classes.hpp"

namespace qor_exchange {

// The program opens with one shared entry word; each appended row adds only the words between its
// own entry and return words.
PlanProgramBuilder::PlanProgramBuilder() : words_{exchange_entry_word} {}

// Cuts the body out of the row, shortens the body's first timed word by the cycles already
// planned, and recounts cycles over the joined words. Every refusal returns before words_ or
// event_cycles_ change.
std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != exchange_entry_word) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto row_return = std::find(row.begin(), row.end(), return_word);
  if (row_return == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));
  std::vector<std::uint32_t> body(row.begin() + 1, row_return);

  if (event_cycles_ != 0) {
    // Shorten the first timed word by the cycles already used, so the row's
    // events keep the epoch cycles they were planned for.
    const auto first_timed = std::ranges::find_if(body, [](std::uint32_t w) { return instruction_advance(w) != 0; });
    if (first_timed == body.end()) return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    const std::uint32_t advance = instruction_advance(*first_timed);
    // Example: with 140 cycles already planned, a first timed word advancing 150 is rewritten to
    // 10, so its event still falls on cycle 150. An advance of 140 or less would fall on or before
    // cycles that earlier rows already use.
    if (advance <= event_cycles_) return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    if (auto set = set_instruction_advance(*first_timed, advance - event_cycles_); !set) {
      return std::unexpected(set.error());
    }
  }

  std::vector<std::uint32_t> joined = words_;
  joined.insert(joined.end(), body.begin(), body.end());
  const auto cycles = plan_event_cycles(joined);
  if (!cycles) return std::unexpected(cycles.error());
  words_ = std::move(joined);
  event_cycles_ = *cycles;
  return {};
}

// Consumes the builder and pads the program to horizon with one delay word before the return word.
// Example: events end at 170 and horizon is 200, so padding is 30 and delay(29) is appended, since
// a delay lasts its field plus one cycle. A horizon equal to the events' end adds no delay.
std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  const std::uint32_t padding = horizon - event_cycles_;
  // One delay word holds paddings of 1 to 0x80000 cycles; a longer one would wrap.
  if (padding > detail::delay_word.cycle_mask + 1) {
    return std::unexpected(ExchangeError::schedule(detail::delay_word.overflow));
  }
  std::vector<std::uint32_t> program = std::move(words_);
  if (padding != 0) program.push_back(delay(padding - 1));
  program.push_back(return_word);
  return program;
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
  }
  return total;
}

// Stores advance minus one in the cycle field of the delay class the word matches and keeps its
// other bits; advance 10 writes field 9. Words of no delay class are refused.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t field = advance - 1;
  for (const detail::DelayClass& timed : detail::delay_classes) {
    if (!timed.word.contains(instruction)) continue;
    if (field > timed.cycle_mask) return std::unexpected(ExchangeError::schedule(timed.overflow));
    instruction = (instruction & ~(timed.cycle_mask << timed.cycle_shift)) | field << timed.cycle_shift;
    return {};
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

}  // namespace qor_exchange
