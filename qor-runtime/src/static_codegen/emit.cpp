// Control program generation. Registers follow the static runtime's
// convention: 2, 3 and 4 carry arguments, 10 links plans, kernels and the
// word copy, 7 the worker barrier, 9 the repeat routine, and 8 is scratch for
// the exchange word count.
#include <qor/runtime/static_codegen/emit.hpp>

#include <qor/exchange/instructions.hpp>
#include <qor/runtime/tile_segments.hpp>

#include "../try.hpp"

#include <fmt/format.h>

namespace qor_runtime::static_codegen {
namespace {

namespace reg {
constexpr std::uint8_t first_argument = 2;
constexpr std::uint8_t second_argument = 3;
constexpr std::uint8_t third_argument = 4;
constexpr std::uint8_t barrier_link = 7;
constexpr std::uint8_t scratch = 8;
constexpr std::uint8_t repeat_link = 9;
constexpr std::uint8_t call_link = 10;
// Only ever the source of the two put_special writes in the exchange prologue; nothing emitted in
// this file loads it.
constexpr std::uint8_t never_written = 15;
}  // namespace reg

// An exchange row whose first word equals this is taken as idle and gets no prologue; an empty row
// is never idle, so it always gets one.
constexpr std::uint32_t idle_row_first_word = qor_exchange::sans_0;

// Before a non-idle exchange plan: the worker barrier, then the exchange
// specials the plan expects.
Result<void> emit_exchange_prologue(TileCode& code, std::uint32_t worker_barrier) {
  // The call takes three words (link, target, branch), so with the two specials, the setzi and the
  // last special the prologue is seven words.
  QOR_RETURN_IF_ERROR(code.call(worker_barrier, reg::barrier_link));
  QOR_RETURN_IF_ERROR(code.put_special(0xA7, reg::never_written));
  QOR_RETURN_IF_ERROR(code.put_special(0xA4, reg::never_written));
  // The third special is fed the value 1 through scratch, while the first two take register 15 as
  // it stands.
  QOR_RETURN_IF_ERROR(code.setzi(reg::scratch, 1));
  return code.put_special(0xA6, reg::scratch);
}

// Passes the output address in register 2 and the two input addresses in 3 and 4, then calls the
// kernel named qor_stack_ plus the operation; an operation add calls qor_stack_add.
Result<void> emit_kernel(TileCode& code, const SymbolMap& symbols, std::uint16_t tile,
                         const qor_compiler::LoweredComputeCommand& command) {
  const auto& operation = command.specialization.operation;
  // Checked before the symbol lookup, so a wrong input count is reported even when the kernel
  // symbol is also missing.
  if (command.input_addresses.size() != 2) {
    return runtime_error(fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two", operation,
                                     tile, command.input_addresses.size()));
  }
  QOR_ASSIGN_OR_RETURN(const std::uint32_t kernel, symbol(symbols, "qor_stack_" + operation));
  // An address too wide for the setzi immediate fails in the encoder and ends the emission with
  // that error.
  QOR_RETURN_IF_ERROR(code.setzi(reg::first_argument, command.output_address));
  QOR_RETURN_IF_ERROR(code.setzi(reg::second_argument, command.input_addresses[0]));
  QOR_RETURN_IF_ERROR(code.setzi(reg::third_argument, command.input_addresses[1]));
  return code.call(kernel, reg::call_link);
}

}  // namespace

// Every routine address the emitters use comes through here, so a missing symbol becomes an error
// naming it rather than a bad address.
Result<std::uint32_t> symbol(const SymbolMap& symbols, const std::string& name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) return runtime_error(fmt::format("static runtime has no {} symbol", name));
  return found->second;
}

// Destination, source and word count go in registers 2, 3 and 4; with the call this is six words.
Result<void> emit_copy(TileCode& code, const SymbolMap& symbols, const HostCopy& copy) {
  QOR_RETURN_IF_ERROR(code.setzi(reg::first_argument, copy.destination));
  QOR_RETURN_IF_ERROR(code.setzi(reg::second_argument, copy.source));
  QOR_RETURN_IF_ERROR(code.setzi(reg::third_argument, copy.words));
  QOR_ASSIGN_OR_RETURN(const std::uint32_t copy_routine, symbol(symbols, "qor_stack_static_copy_u32"));
  return code.call(copy_routine, reg::call_link);
}

Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhaseCall> calls) {
  // Looked up before the loop, so a missing repeat routine fails even when there are no calls.
  QOR_ASSIGN_OR_RETURN(const std::uint32_t repeat_routine, symbol(symbols, "qor_stack_static_repeat_call"));
  // Active calls are emitted one by one, each followed by its copy if it has one; a run of
  // inactive calls becomes one repeat call. For active, inactive, inactive, active: call 0, repeat
  // with count 2 from call 1's address, then call 3.
  for (std::size_t i = 0; i < calls.size();) {
    if (calls[i].active) {
      QOR_RETURN_IF_ERROR(code.call(calls[i].address, reg::call_link));
      if (calls[i].copy) QOR_RETURN_IF_ERROR(emit_copy(code, symbols, *calls[i].copy));
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < calls.size() && !calls[i].active) ++i;
    QOR_ASSIGN_OR_RETURN(const std::uint32_t count, to_u32(i - start));
    QOR_RETURN_IF_ERROR(code.setzi(reg::first_argument, count));
    // Only the first address of the run is emitted; the addresses of the other inactive calls are
    // not read.
    QOR_RETURN_IF_ERROR(code.setzi(reg::second_argument, calls[start].address));
    QOR_RETURN_IF_ERROR(code.call(repeat_routine, reg::repeat_link));
  }
  return {};
}

// The program runs the host input phases, then each step in order, then the host output phases,
// and ends with a jump to the completion routine, which loads no return address.
Result<std::vector<std::uint8_t>> emit(const qor_compiler::LoweredTileProgram& program, std::uint32_t base,
                                       const SymbolMap& symbols, std::span<const std::uint32_t> plan_addresses,
                                       std::span<const HostPhaseCall> host_inputs,
                                       std::span<const HostPhaseCall> host_outputs) {
  TileCode code(base);
  QOR_ASSIGN_OR_RETURN(const std::uint32_t worker_barrier, symbol(symbols, "qor_stack_static_worker_barrier"));
  QOR_RETURN_IF_ERROR(emit_host_phases(code, symbols, host_inputs));

  // Exchange steps take plan_addresses in order, one each; the two checks demand exactly as many
  // addresses as exchange steps, and steps of any other kind emit nothing.
  std::size_t plan_index = 0;
  for (const auto& step : program.steps) {
    if (const auto* exchange = std::get_if<qor_compiler::LoweredTileStep::Exchange>(&step.value)) {
      // The entry word precedes every exchange, idle ones included.
      code.instruction(qor_exchange::exchange_entry_word);
      const bool idle = !exchange->row.empty() && exchange->row.front() == idle_row_first_word;
      if (!idle) QOR_RETURN_IF_ERROR(emit_exchange_prologue(code, worker_barrier));
      if (plan_index >= plan_addresses.size()) return runtime_error("missing exchange plan address");
      QOR_RETURN_IF_ERROR(code.call(plan_addresses[plan_index++], reg::call_link));
    } else if (const auto* command = std::get_if<qor_compiler::LoweredTileStep::Compute>(&step.value)) {
      QOR_RETURN_IF_ERROR(emit_kernel(code, symbols, program.tile, *command));
    }
  }
  if (plan_index != plan_addresses.size()) return runtime_error("unused exchange plan address");

  QOR_RETURN_IF_ERROR(emit_host_phases(code, symbols, host_outputs));
  QOR_ASSIGN_OR_RETURN(const std::uint32_t complete, symbol(symbols, "qor_stack_static_complete"));
  QOR_RETURN_IF_ERROR(code.jump(complete));
  // Words become little-endian bytes for the tile image.
  return words_to_bytes(code.words());
}

}  // namespace qor_runtime::static_codegen
