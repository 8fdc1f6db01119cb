// The byte comparison that decides whether a host transfer test passed.
#pragma once

#include <qor/host_e2e/failure.hpp>

#include <cstdint>
#include <span>

namespace qor_host_e2e {

// Equal lengths, else "host transfer length mismatch" with both lengths; then
// the first differing byte, reported as
// "host transfer mismatch at byte {}: actual=0x{:02x}, expected=0x{:02x}".
Outcome<void> assert_transfer_eq(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected);

}  // namespace qor_host_e2e
