// Header words of single host exchange packets.
#include "host_packet_encoding.hpp"

namespace qor_exchange {
namespace {

// Bounds of the host exchange window, where host-to-tile data lands.
constexpr std::uint32_t host_window_base = 0x50000;
// The window is exclusive at its end, so its units run from 0 to 511 (0x4000 / 32 = 512).
constexpr std::uint32_t host_window_end = 0x54000;

// The 32-byte unit of a tile address inside the host exchange window, which
// read requests and the zero-byte read name; HostPacket outside the window or
// off a unit boundary.
std::expected<std::uint32_t, ExchangeError> window_unit(std::uint32_t tile_address) {
  // Refuses addresses below the base, addresses off a 32-byte boundary, and addresses at or past
  // the end.
  if (tile_address < host_window_base || tile_address % 32 != 0 || tile_address >= host_window_end) {
    return std::unexpected(ExchangeError::host_packet());
  }
  // Example: 0x50060 gives 0x60 >> 5 = 3.
  return (tile_address - host_window_base) >> 5;
}

// The size class and address-length field that every data packet carries.
struct PacketLength {
  HostPacketSize size;
  std::uint32_t address_length;
};

// Decides the size class first and derives the address-length field from it; an error from either
// step is passed on unchanged.
std::expected<PacketLength, ExchangeError> packet_length(std::uint32_t host_offset, std::uint32_t bytes) {
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto address_length = detail::host_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  return PacketLength{*size, *address_length};
}

}  // namespace

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  // Short packets carry 4 to 60 bytes in whole words from a word-aligned offset. Long packets
  // carry 64 to 1024 bytes in 64-byte units from a 64-byte-aligned offset. For example, 64 bytes
  // at offset 32 fits neither class and is refused.
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) return HostPacketSize::Short;
  if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) return HostPacketSize::Long;
  return std::unexpected(ExchangeError::host_packet());
}

std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                    std::uint32_t dummy_tile_address) {
  // Word 0 uses the short read opcode with no length. Word 1 holds only the route bit, with no
  // address-length field.
  if (auto valid = detail::validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  const auto unit = window_unit(dummy_tile_address);
  if (!unit) return std::unexpected(unit.error());
  return HostPacketHeader{0xCC000200u | detail::host_route_word0(physical_tile) | *unit,
                          detail::host_route_word1(physical_tile)};
}

namespace detail {

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > max_host_tile) return std::unexpected(ExchangeError::host_packet());
  return {};
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                HostPacketSize size) {
  // The unit is 4 bytes for short packets and 64 bytes for long ones. The length is kept to 4
  // bits, so 1024 >> 6 = 16 becomes 0.
  const unsigned shift = size == HostPacketSize::Short ? 2 : 6;
  const std::uint64_t length = (bytes >> shift) & 15u;
  // Widened to 64 bits so the shift cannot wrap before the check. Example: 12 short bytes at
  // offset 8 give (8 >> 2) << 4 | 3 = 0x23.
  const std::uint64_t field = (std::uint64_t{host_offset} >> shift) << 4 | length;
  // Anything above 31 bits is refused, because bit 31 of word 1 is ORed with host_route_word1.
  if (field > 0x7FFFFFFFu) return std::unexpected(ExchangeError::host_packet());
  return static_cast<std::uint32_t>(field);
}

std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset, std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  const auto unit = window_unit(tile_address);
  if (!unit) return std::unexpected(unit.error());
  const auto length = packet_length(host_offset, bytes);
  if (!length) return std::unexpected(length.error());
  // The long read request differs from the short one only in bit 29 (0xEC versus 0xCC in the top
  // byte).
  const std::uint32_t opcode = length->size == HostPacketSize::Short ? 0xCC000200u : 0xEC000200u;
  // Word 0 holds the tile id shifted right by one from bit 16, the tile's low bit at bit 15, and
  // the window unit in the low bits. Example: tile 5 with unit 3 gives 0xCC000200 | 0x20000 |
  // 0x8000 | 3.
  return HostPacketHeader{opcode | host_route_word0(physical_tile) | *unit,
                          host_route_word1(physical_tile) | length->address_length};
}

std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t host_offset, std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  const auto length = packet_length(host_offset, bytes);
  if (!length) return std::unexpected(length.error());
  // A write header names no tile address, so no window check is made here.
  const std::uint32_t opcode = length->size == HostPacketSize::Short ? 0x80000000u : 0xA0000000u;
  return HostPacketHeader{opcode | host_route_word0(physical_tile),
                          host_route_word1(physical_tile) | length->address_length};
}

}  // namespace detail
}  // namespace qor_exchange
