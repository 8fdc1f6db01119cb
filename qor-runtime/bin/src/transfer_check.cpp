/*
 * Compares a received transfer with the expected bytes and fails with a message naming the first
 * difference.
 */
#include <qor/host_e2e/transfer_check.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qor_host_e2e {

Outcome<void> assert_transfer_eq(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected) {
  if (actual.size() != expected.size()) {
    return fail(fmt::format("host transfer length mismatch: actual {} bytes, expected {} bytes", actual.size(),
                            expected.size()));
  }
  // The lengths are equal by now, so mismatch can walk expected alongside actual. For example,
  // actual 01 02 03 against expected 01 09 03 stops at offset 1.
  const auto [differs, _] = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (differs != actual.end()) {
    const auto offset = static_cast<std::size_t>(differs - actual.begin());
    return fail(fmt::format("host transfer mismatch at byte {}: actual=0x{:02x}, expected=0x{:02x}", offset,
                            actual[offset], expected[offset]));
  }
  return {};
}

}  // namespace qor_host_e2e
