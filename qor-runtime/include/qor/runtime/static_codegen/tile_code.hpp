// A tile's control program as it is built: instruction words from a base
// address, with the calls and jumps of the static runtime's register
// convention (register 0 holds every branch target).
#pragma once

#include <qor/runtime/error.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor_runtime::static_codegen {

class TileCode {
 public:
  explicit TileCode(std::uint32_t base) : base_(base) {}

  std::uint32_t base() const { return base_; }
  // In execution order; word i lives at base + 4 * i.
  const std::vector<std::uint32_t>& words() const { return words_; }

  void instruction(std::uint32_t word) { words_.push_back(word); }
  // setzi register <- value (value below 0x100000).
  Result<void> setzi(std::uint8_t reg, std::uint32_t value);
  // Special register <- register.
  Result<void> put_special(std::uint8_t special, std::uint8_t reg);
  // The tile address just after `count` further words.
  Result<std::uint32_t> address_after(std::size_t count) const;
  // setzi link <- the address after the branch, setzi 0 <- target, branch.
  Result<void> call(std::uint32_t target, std::uint8_t link);
  // setzi 0 <- target, branch.
  Result<void> jump(std::uint32_t target);

 private:
  Result<void> branch_to_register_0();

  std::uint32_t base_;
  std::vector<std::uint32_t> words_;
};

}  // namespace qor_runtime::static_codegen
