// Words of a control program under construction. A call loads its return
// address before the branch, so the address is computed before any of its
// three words is appended.
#include <qor/runtime/static_codegen/tile_code.hpp>

#include <qor/exchange/instructions.hpp>

#include "../try.hpp"

#include <limits>

namespace qor_runtime::static_codegen {
namespace {

// Every jump loads its target into register 0 and branches through it, so each call or jump
// overwrites register 0.
constexpr std::uint8_t branch_register = 0;
// Must match the words call appends: the link setzi, the target setzi and the branch; the return
// address is counted past all three.
constexpr std::size_t call_words = 3;

Result<void> append(std::vector<std::uint32_t>& words, std::expected<std::uint32_t, qor_exchange::ExchangeError> word) {
  // On an encoding error nothing is appended and the error is wrapped as a RuntimeError.
  if (!word) return std::unexpected(RuntimeError(word.error()));
  words.push_back(*word);
  return {};
}

}  // namespace

Result<void> TileCode::setzi(std::uint8_t reg, std::uint32_t value) {
  return append(words_, qor_exchange::encode_setzi_m(reg, value));
}

Result<void> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(words_, qor_exchange::encode_put_special_m(special, reg));
}

Result<void> TileCode::branch_to_register_0() { return append(words_, qor_exchange::encode_br_m(branch_register)); }

// Byte address of the point count words past the current end: base plus four times the word total.
// With base 0x1000, five words and count 3 this gives 0x1020. Each step is checked for overflow
// first.
Result<std::uint32_t> TileCode::address_after(std::size_t count) const {
  if (count > std::numeric_limits<std::size_t>::max() - words_.size()) return runtime_error("tile program size overflow");
  QOR_ASSIGN_OR_RETURN(const std::uint32_t total, to_u32(words_.size() + count));
  if (total > std::numeric_limits<std::uint32_t>::max() / 4) return runtime_error("tile program size overflow");
  const std::uint32_t offset = 4 * total;
  if (offset > std::numeric_limits<std::uint32_t>::max() - base_) return runtime_error("tile program address overflow");
  return base_ + offset;
}

Result<void> TileCode::call(std::uint32_t target, std::uint8_t link) {
  QOR_ASSIGN_OR_RETURN(const std::uint32_t return_address, address_after(call_words));
  QOR_RETURN_IF_ERROR(setzi(link, return_address));
  return jump(target);
}

Result<void> TileCode::jump(std::uint32_t target) {
  QOR_RETURN_IF_ERROR(setzi(branch_register, target));
  return branch_to_register_0();
}

}  // namespace qor_runtime::static_codegen
