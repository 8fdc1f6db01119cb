// Host exchange tile programs: the XREQ owner's and the target's operations
// and the prologue and epilogue that bracket every host operation. Inside an
// operation special 0xA0 holds the host mux value of the executing tile;
// 0xA6 tells the tile how many words its sync 0 waits for.
#include <qor/exchange/host_programs.hpp>
#include <qor/exchange/instructions.hpp>

#include "host_packet_encoding.hpp"

#include <array>
#include <limits>

namespace qor_exchange {
namespace {

// General register used to carry each value into a special through setzi_m and
// put_special_from_m8.
constexpr std::uint8_t host_register = 8;
constexpr std::uint8_t host_mux_special = 0xA0;
constexpr std::uint8_t host_word_count_special = 0xA6;
constexpr std::uint32_t host_send_direction = 3;
// 0xA0 outside a host operation.
constexpr std::uint32_t host_mux_idle = 0x640;
// Clears bit 1 of a physical id. Example: tile 7 maps to owner 5. Both host_hierarchy and the mux
// value use this mask.
constexpr std::uint16_t xreq_owner_mask = 0x3D;
// Bits 26 and 27 of a read request mark the last request of a transfer.
constexpr std::uint32_t not_last_read_mask = 0xF3FFFFFFu;
// The continuing send of the next two header words of a host-to-tile transfer.
constexpr std::uint32_t next_header_send = send_off(1, host_send_direction, 0);

using Words = std::vector<std::uint32_t>;

std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto valid = detail::validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  // Example: tile 7 gives 0x600 + 5 = 0x605. The tile is checked first, so the result never
  // exceeds 0x63D.
  return 0x600u + (physical_tile & xreq_owner_mask);
}

// One bit per target among 56: word 0 bits 0 to 23, word 1 bits 0 to 31.
// Targets 1792 and above have no bit and are refused.
std::expected<std::array<std::uint32_t, 2>, ExchangeError> xreq_bitmap(std::uint16_t target) {
  // Two bits per group of 64 ids, chosen by bit 1 of the id. Example: target 130 gives 2 * 2 + 1 =
  // 5, so word 0 is 0x20. Target 1600 gives bit 50, which is bit 26 of word 1.
  const std::uint32_t bit = (std::uint32_t{target} >> 6) * 2 + ((target >> 1) & 1u);
  if (bit < 24) return std::array<std::uint32_t, 2>{1u << bit, 0};
  if (bit < 56) return std::array<std::uint32_t, 2>{0, 1u << (bit - 24)};
  return std::unexpected(ExchangeError::host_packet());
}

// A send of `words` words from a byte address; Schedule "send instruction
// operand" when the word address does not fit the send word.
std::expected<std::uint32_t, ExchangeError> send_from(std::uint64_t byte_address, std::uint32_t words) {
  // The 64-bit byte address is checked before it is narrowed, so large addresses are refused
  // instead of being truncated. A word count of 0 wraps when reduced by one, and like any count
  // above 64 it is refused by encode_send.
  if (byte_address / 4 > 0x3FFFF) return std::unexpected(ExchangeError::schedule("send instruction operand"));
  return encode_send(words - 1, host_send_direction, static_cast<std::uint32_t>(byte_address / 4));
}

std::expected<void, ExchangeError> append_send(Words& words, std::uint64_t byte_address, std::uint32_t count) {
  const auto send = send_from(byte_address, count);
  if (!send) return std::unexpected(send.error());
  words.push_back(*send);
  return {};
}

std::expected<void, ExchangeError> require_packet_alignment(std::uint32_t packet_address) {
  // Each header is two 32-bit words placed at packet_address + 8i, so the base must be 8-byte
  // aligned.
  if (packet_address % 8 != 0) return std::unexpected(ExchangeError::host_packet());
  return {};
}

// The entry sync differs by role: sync_15 for the XREQ owner and the combined operation, sync_7
// for the target.
void append_prologue(Words& words, std::uint32_t mux, std::uint32_t entry_sync) {
  words.push_back(setzi_m(host_register, mux));
  words.push_back(put_special_from_m8(host_mux_special));
  words.push_back(entry_sync);
}

// Waits on sync 7, then puts the idle mux value back into special 0xA0 before returning.
void append_epilogue(Words& words) {
  words.push_back(sync_7);
  words.push_back(setzi_m(host_register, host_mux_idle));
  words.push_back(put_special_from_m8(host_mux_special));
  words.push_back(return_word);
}

std::expected<Words, ExchangeError> wrap_host_operation(std::uint16_t physical_tile,
                                                        std::span<const std::uint32_t> operation,
                                                        std::uint32_t entry_sync) {
  // The operation's final return is dropped (end() - 1) so that the epilogue's return ends the
  // wrapped program instead.
  if (operation.empty() || operation.back() != return_word) {
    return std::unexpected(ExchangeError::schedule("host target operation return"));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  Words words;
  append_prologue(words, *mux, entry_sync);
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  append_epilogue(words);
  return words;
}

// The target's words of a tile-to-host transfer: each header (at p + 8i)
// followed by its data, then the zero-byte read at the close address.
std::expected<Words, ExchangeError> tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                                                     std::uint32_t packet_address,
                                                                     std::uint32_t close_address) {
  if (chunks.empty()) return std::unexpected(ExchangeError::host_packet());
  if (auto aligned = require_packet_alignment(packet_address); !aligned) return std::unexpected(aligned.error());
  // Sets the word count to 1 ahead of the sends, unlike the host-to-tile program, which sets it to
  // bytes / 4.
  Words words{setzi_m(host_register, 1), put_special_from_m8(host_word_count_special)};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Each header send (2 words) is followed by its data send. plan_tile_to_host caps long packets
    // at 256 bytes, so bytes / 4 never exceeds the send's 64-word limit.
    if (auto sent = append_send(words, std::uint64_t{packet_address} + 8 * i, 2); !sent) {
      return std::unexpected(sent.error());
    }
    if (auto sent = append_send(words, chunks[i].tile_address, chunks[i].bytes / 4); !sent) {
      return std::unexpected(sent.error());
    }
  }
  words.push_back(delay(1));
  // close_address points just past the headers, where the zero-byte read's two words were placed.
  if (auto sent = append_send(words, close_address, 2); !sent) return std::unexpected(sent.error());
  words.push_back(sync_0);
  words.push_back(return_word);
  return words;
}

}  // namespace

std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto valid = detail::validate_host_tile(target_physical_tile); !valid) return std::unexpected(valid.error());
  // The owner is the target with bit 1 cleared, so two ids that differ only in bit 1 share one
  // owner.
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & xreq_owner_mask), target_physical_tile};
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                          std::uint32_t packet_address) {
  if (auto valid = detail::validate_host_tile(target_physical_tile); !valid) return std::unexpected(valid.error());
  // The bitmap is checked before alignment, so a target of 1792 or above is refused even when the
  // packet address is also misaligned.
  const auto bitmap = xreq_bitmap(target_physical_tile);
  if (!bitmap) return std::unexpected(bitmap.error());
  if (auto aligned = require_packet_alignment(packet_address); !aligned) return std::unexpected(aligned.error());
  TileToHostProgram program;
  // The single send moves the two bitmap words, which the caller must place at packet_address as
  // packet_words.
  if (auto sent = append_send(program.instructions, packet_address, 2); !sent) return std::unexpected(sent.error());
  program.instructions.push_back(return_word);
  program.packet_words.assign(bitmap->begin(), bitmap->end());
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address) {
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (auto aligned = require_packet_alignment(packet_address); !aligned) return std::unexpected(aligned.error());

  TileToHostProgram program;
  // Special 0xA6 receives the whole transfer's word count, which sync 0 then waits for.
  program.instructions = {setzi_m(host_register, bytes / 4), put_special_from_m8(host_word_count_special)};
  if (auto sent = append_send(program.instructions, packet_address, 2); !sent) return std::unexpected(sent.error());
  // The first send covers header 0. Each following send_off covers the next two header words.
  // plan_host_to_tile refuses a zero byte count, so there is at least one chunk and size() - 1
  // cannot wrap.
  program.instructions.insert(program.instructions.end(), chunks->size() - 1, next_header_send);
  program.instructions.push_back(sync_0);
  program.instructions.push_back(return_word);

  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    const bool last = i + 1 == chunks->size();
    // Every header except the last has bits 26 and 27 cleared. Example: 0xEC000200 becomes
    // 0xE0000200.
    program.packet_words.push_back(last ? header.word0 : header.word0 & not_last_read_mask);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (auto aligned = require_packet_alignment(packet_address); !aligned) return std::unexpected(aligned.error());

  TileToHostProgram program;
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // Each chunk adds 8 header bytes. Example: 3 chunks at 0x1000 put the close packet at 0x1018.
  // The add is checked so the address cannot wrap past 32 bits.
  const std::uint64_t header_bytes = std::uint64_t{4} * program.packet_words.size();
  std::uint32_t close_address = 0;
  if (header_bytes > std::numeric_limits<std::uint32_t>::max() ||
      __builtin_add_overflow(packet_address, static_cast<std::uint32_t>(header_bytes), &close_address)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // Appending the close packet's words right after the headers puts them at close_address,
  // matching the final send in tile_to_host_target_instructions.
  const auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close) return std::unexpected(close.error());
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);

  auto instructions = tile_to_host_target_instructions(*chunks, packet_address, close_address);
  if (!instructions) return std::unexpected(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  // The owner enters on sync 15.
  return wrap_host_operation(physical_tile, operation, sync_15);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  // The target enters on sync 7, the same sync that the epilogue waits on.
  return wrap_host_operation(physical_tile, operation, sync_7);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address) {
  // Errors here are Schedule errors, not HostPacket, including the 8-byte alignment check below.
  if (operation.empty() || operation.back() != return_word) {
    return std::unexpected(ExchangeError::schedule("local host operation return"));
  }
  const auto body = operation.first(operation.size() - 1);
  if (body.size() < 2 || xreq_packet_address % 8 != 0) {
    return std::unexpected(ExchangeError::schedule("local host operation prefix"));
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) return std::unexpected(mux.error());
  // The bitmap goes out right after the target announces its word count.
  Words words;
  append_prologue(words, *mux, sync_15);
  // The body's first two words stay ahead of the XREQ send, and the rest of the body follows it.
  words.insert(words.end(), body.begin(), body.begin() + 2);
  if (auto sent = append_send(words, xreq_packet_address, 2); !sent) return std::unexpected(sent.error());
  words.insert(words.end(), body.begin() + 2, body.end());
  append_epilogue(words);
  return words;
}

}  // namespace qor_exchange
