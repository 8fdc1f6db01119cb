// The bytes a test sends or preloads, and the views of them the graphs and
// checks need.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qor_host_e2e {

// `length` uniformly random bytes from a fresh generator seeded anew on every
// run.
std::vector<std::uint8_t> test_payload(std::uint32_t length);

// The bytes cut into consecutive little-endian 32-bit words; a trailing group
// shorter than 4 bytes is dropped.
std::vector<std::uint32_t> payload_words(std::span<const std::uint8_t> payload);

// The compute relay's expectation: the first word times 4 (mod 2^32) as 4
// little-endian bytes. The payload holds at least 4 bytes.
std::vector<std::uint8_t> quadrupled_first_word(std::span<const std::uint8_t> payload);

}  // namespace qor_host_e2e
