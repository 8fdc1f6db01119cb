// The tile debug interface: each tile has 16 debug registers in the window
// through which the host sees its context states, stops and resumes a
// context, and has a stopped context execute single debug instructions.
#include <qor/driver/device.hpp>

#include "poll.hpp"

#include <fmt/format.h>

namespace qor_driver {
namespace {

// Each tile's debug block starts at debug_base plus tile times debug_block_size, and 0x40 bytes
// hold its 16 four-byte registers. For example, tile 2's status register (index 8) sits at 0x30000
// + 0x80 + 0x20 = 0x300A0.
constexpr std::uint64_t debug_base = 0x30000;
constexpr std::uint64_t debug_block_size = 0x40;

namespace debug_reg {
// Register indices within a tile's block; debug_offset multiplies them by 4.
constexpr std::uint32_t context_states = 0;
constexpr std::uint32_t stop_mask = 1;
constexpr std::uint32_t instruction = 3;
constexpr std::uint32_t instruction_context = 4;
constexpr std::uint32_t resume = 6;
constexpr std::uint32_t data = 7;
constexpr std::uint32_t status = 8;
constexpr std::uint32_t arm = 9;
}  // namespace debug_reg

// arm_value is written to the arm register before each debug instruction, ahead of the context and
// the instruction word.
constexpr std::uint32_t arm_value = 6;
// The status register holds busy in bit 3 while an instruction runs. Once busy clears, any of the
// low three bits set marks the instruction as failed.
constexpr std::uint32_t status_busy = 0x8;
constexpr std::uint32_t status_error = 0x7;
// The context_states register packs 2 bits per context, so 16 contexts fill its 32 bits. stop_mask
// and resume take one bit per context.
constexpr std::uint32_t context_count = 16;

// Debug instruction words.
constexpr std::uint32_t get_program_counter = 0x41000000;
// read_tile_word_from_context issues get_data_register, load_word and put_data_register in that
// order. read_tile_program_counter issues get_program_counter and then put_data_register.
constexpr std::uint32_t get_data_register = 0x41010070;
constexpr std::uint32_t load_word = 0x01F01000;
constexpr std::uint32_t put_data_register = 0x43008070;

// Readable tile memory: the package window.
constexpr std::uint32_t first_readable = 0x4C000;
// last_readable is the last word-aligned address. An address is accepted only when it is a
// multiple of 4 in [first_readable, last_readable].
constexpr std::uint32_t last_readable = 0xE7FFC;

// Only states 2 and 3 count as stopped. State 0 counts as quiescent only when a caller passes
// inactive_is_quiescent.
bool stopped(std::uint32_t state) { return state == 2 || state == 3; }

// Contexts 16 and up are refused before any register access, since 2 * context and 1u << context
// would reach past 32 bits.
Result<void> check_context(std::uint32_t context) {
  if (context >= context_count) {
    return std::unexpected(DriverError::invalid(fmt::format("tile context {} out of range", context)));
  }
  return {};
}

// The window offset of a debug register; an offset past 32 bits shows as
// itself in the refusal, like any other offset outside the window.
Result<std::uint32_t> debug_offset(std::uint16_t tile, std::uint32_t reg) {
  // The sum is taken in 64 bits because 4ull * reg can exceed 32 bits for any reg index. Offsets
  // that fit in 32 bits but lie outside the window are left to read_config and write_config to
  // refuse.
  std::uint64_t offset = debug_base + debug_block_size * tile + 4ull * reg;
  if (offset > UINT32_MAX) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return static_cast<std::uint32_t>(offset);
}

}  // namespace

Result<std::uint32_t> Device::read_tile_debug(std::uint16_t tile, std::uint32_t reg) const {
  auto offset = debug_offset(tile, reg);
  if (!offset) return std::unexpected(offset.error());
  return read_config(*offset);
}

Result<void> Device::write_tile_debug(std::uint16_t tile, std::uint32_t reg, std::uint32_t value) const {
  auto offset = debug_offset(tile, reg);
  if (!offset) return std::unexpected(offset.error());
  return write_config(*offset, value);
}

// The context's 2-bit field is shifted down and masked. For example, states 0x3 give context 0
// state 3 and context 1 state 0.
Result<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) const {
  if (auto checked = check_context(context); !checked) return std::unexpected(checked.error());
  auto states = read_tile_debug(tile, debug_reg::context_states);
  if (!states) return states;
  return (*states >> (2 * context)) & 0x3;
}

// The instruction word is written last, after the arm and context registers. Status is then read
// in a tight spin with no sleep until busy clears. Callers reach this through with_tile_context,
// which has the context quiescent first.
Result<void> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                              std::uint32_t instruction) const {
  if (auto r = write_tile_debug(tile, debug_reg::arm, arm_value); !r) return r;
  if (auto r = write_tile_debug(tile, debug_reg::instruction_context, context); !r) return r;
  if (auto r = write_tile_debug(tile, debug_reg::instruction, instruction); !r) return r;
  auto outcome = detail::poll(
      *clock_, timeouts::tile_debug, detail::Pause::spin,
      [&] { return read_tile_debug(tile, debug_reg::status); },
      [](std::uint32_t status) { return (status & status_busy) == 0; });
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->met) return std::unexpected(DriverError::timeout("TDI instruction"));
  // Error bits are checked only on the final read, the one that showed busy cleared.
  if ((outcome->last & status_error) != 0) {
    return std::unexpected(DriverError::invalid(
        fmt::format("TDI instruction failed with status 0x{:x}", outcome->last)));
  }
  return {};
}

// If the context is already quiescent, the operation runs without touching the stop mask.
// Otherwise the context's stop bit is added, the context is polled until stopped, the operation
// runs, and then the mask is restored and the context resumed.
Result<std::uint32_t> Device::with_tile_context(std::uint16_t tile, std::uint32_t context,
                                                bool inactive_is_quiescent,
                                                const TileOperation& operation) const {
  if (auto checked = check_context(context); !checked) return std::unexpected(checked.error());
  const std::uint32_t mask = 1u << context;
  auto previous = read_tile_debug(tile, debug_reg::stop_mask);
  if (!previous) return previous;
  auto state = tile_context_state(tile, context);
  if (!state) return state;

  const bool quiescent = stopped(*state) || (inactive_is_quiescent && *state == 0);
  if (quiescent) return operation();

  // The bit is ORed into the previous mask so that stop requests for other contexts stay in place.
  if (auto r = write_tile_debug(tile, debug_reg::stop_mask, *previous | mask); !r) {
    return std::unexpected(r.error());
  }
  // On a time-out the added stop request stays in place: the context may
  // still stop, and resuming it then would be a guess.
  auto stop = detail::poll(
      *clock_, timeouts::tile_debug, detail::Pause::spin,
      [&] { return tile_context_state(tile, context); }, stopped);
  if (!stop) return std::unexpected(stop.error());
  if (!stop->met) return std::unexpected(DriverError::timeout("stopping tile context"));

  // The result is held rather than returned, so the mask is restored and the context resumed even
  // when the operation failed.
  Result<std::uint32_t> result = operation();

  // A context whose stop was already requested before we came stays stopped.
  if (auto r = write_tile_debug(tile, debug_reg::stop_mask, *previous); !r) {
    // If restoring the mask fails, that error replaces the operation's result and no resume is
    // written.
    return std::unexpected(r.error());
  }
  // Resume is written only when this call added the stop bit.
  if ((*previous & mask) == 0) {
    if (auto r = write_tile_debug(tile, debug_reg::resume, mask); !r) return std::unexpected(r.error());
  }
  return result;
}

Result<std::uint32_t> Device::with_stopped_tile_context(std::uint16_t tile, std::uint32_t context,
                                                        const TileOperation& operation) const {
  return with_tile_context(tile, context, false, operation);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const {
  return with_stopped_tile_context(tile, context, [&]() -> Result<std::uint32_t> {
    for (std::uint32_t word : {get_program_counter, put_data_register}) {
      if (auto r = execute_tile_instruction(tile, context, word); !r) return std::unexpected(r.error());
    }
    return read_tile_debug(tile, debug_reg::data);
  });
}

Result<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address,
                                                          bool inactive_is_quiescent) const {
  if (address % 4 != 0 || address < first_readable || address > last_readable) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  return with_tile_context(tile, context, inactive_is_quiescent, [&]() -> Result<std::uint32_t> {
    // The address goes into the data register first. After the three instructions, the same
    // register holds the word read from tile memory.
    if (auto r = write_tile_debug(tile, debug_reg::data, address); !r) return std::unexpected(r.error());
    for (std::uint32_t word : {get_data_register, load_word, put_data_register}) {
      if (auto r = execute_tile_instruction(tile, context, word); !r) return std::unexpected(r.error());
    }
    return read_tile_debug(tile, debug_reg::data);
  });
}

// This reads through context 0, which must already be stopped or is stopped for the duration of
// the read.
Result<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) const {
  return read_tile_word_from_context(tile, 0, address, false);
}

Result<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t tile,
                                                                   std::uint32_t context,
                                                                   std::uint32_t address) const {
  // Context 0 is refused here, so a state of 0 is taken as quiescent only for worker contexts 1 to
  // 15.
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(tile, context, address, true);
}

}  // namespace qor_driver
