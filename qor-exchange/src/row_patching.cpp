// Writing buffer addresses and the sender's id into planned exchange rows.
#include <qor/exchange/exchange_row.hpp>

#include <algorithm>

#include "word_classes.hpp"

namespace qor_exchange {
namespace {

constexpr std::uint32_t receive_window_base = 0x50000;
// Offsets count words, so the window ends at byte 0x50000 + 4 * 0x1FFF = 0x57FFC.
constexpr std::uint32_t max_window_word_offset = 0x1FFF;
constexpr std::uint32_t max_send_base_word = 0x3FFFF;
constexpr std::uint32_t max_patched_source = 0x1FFF;

}  // namespace

// Drops the patch index held in row[0] and shifts the other words down one place, leaving the last
// slot zero. It then puts source_physical in the low 13 bits of the word at that index, which must
// fall on a copied word.
std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                 std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= row.size() - 1 || source_physical > max_patched_source) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  ExchangeRow executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & 0xFFFFE000u) | source_physical;
  return executable;
}

// Writes the word address into bits 3 to 20 of the first send word only. Example: byte 0x60000 is
// word 0x18000, so 0x7FE00001 becomes 0x7FEC0001.
std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  const auto send = std::ranges::find_if(row, [](std::uint32_t w) { return detail::send_word.contains(w); });
  if (byte_address % 4 != 0 || word_address > max_send_base_word || send == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  *send = (*send & 0xFFE00007u) | word_address << 3;
  return {};
}

// Example: byte 0x50040 gives word offset 0x10 in the first PIC delay word. The checks come first,
// so a refused address leaves the row untouched.
std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  const auto pic = std::ranges::find_if(row, [](std::uint32_t w) { return detail::pic_delay_word.word.contains(w); });
  if (byte_address < receive_window_base || byte_address % 4 != 0 ||
      (byte_address - receive_window_base) / 4 > max_window_word_offset || pic == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // The offset fills bits 0 to 12; bits 14 and 16 mark a patched landing.
  *pic = (*pic & 0xFFFEA000u) | 0x14000u | (byte_address - receive_window_base) / 4;
  return {};
}

}  // namespace qor_exchange
