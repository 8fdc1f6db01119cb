/*
 * Draws a fresh random payload, reads bytes back as little-endian 32-bit words, and derives the
 * compute relay's expected reply: the payload's first word times four, as four bytes.
 */
#include <qor/host_e2e/payload.hpp>

#include <cassert>
#include <random>

namespace qor_host_e2e {

std::vector<std::uint8_t> test_payload(std::uint32_t length) {
  std::random_device source;
  // Four draws from the device feed seed_seq, so the 64-bit engine is seeded from more than one
  // 32-bit value.
  std::seed_seq seed{source(), source(), source(), source()};
  std::mt19937_64 generator(seed);
  // Each 64-bit draw is uniform, so each of its eight bytes is too.
  std::vector<std::uint8_t> payload(length);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // A new draw every eight bytes: byte 9 takes bits 8 to 15 of the second draw.
    if (i % 8 == 0) bits = generator();
    payload[i] = static_cast<std::uint8_t>(bits >> (8 * (i % 8)));
  }
  return payload;
}

std::vector<std::uint32_t> payload_words(std::span<const std::uint8_t> payload) {
  std::vector<std::uint32_t> words;
  words.reserve(payload.size() / 4);
  // Trailing bytes short of a whole word are dropped: 10 bytes give 2 words.
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
    words.push_back(std::uint32_t{payload[i]} | std::uint32_t{payload[i + 1]} << 8 |
                    std::uint32_t{payload[i + 2]} << 16 | std::uint32_t{payload[i + 3]} << 24);
  }
  return words;
}

std::vector<std::uint8_t> quadrupled_first_word(std::span<const std::uint8_t> payload) {
  assert(payload.size() >= 4);
  // The product wraps modulo 2^32: a first word of 0x40000001 gives 4.
  const std::uint32_t result = payload_words(payload.first(4)).front() * 4u;
  return {static_cast<std::uint8_t>(result), static_cast<std::uint8_t>(result >> 8),
          static_cast<std::uint8_t>(result >> 16), static_cast<std::uint8_t>(result >> 24)};
}

}  // namespace qor_host_e2e
