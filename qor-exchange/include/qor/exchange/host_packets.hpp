// Host exchange packets: one host transfer (physical tile, tile address, host
// offset, byte count) cut into packets that never cross a 4 KiB host page,
// with each packet's two header words. A host-to-tile transfer sends read
// requests whose data lands in the host exchange window 0x50000..0x54000; a
// tile-to-host transfer sends write headers followed by its data and ends
// with a zero-byte read.
#pragma once

#include <qor/exchange/error.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace qor_exchange {

// Short packets carry 4 to 60 bytes in 4-byte units; long packets 64 to 1024
// bytes in 64-byte units.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

// One packet of a transfer.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;  // tile SRAM address of the packet's first byte
  std::uint32_t host_offset = 0;   // host memory offset of the packet's first byte
  std::uint32_t bytes = 0;         // payload size
  HostPacketHeader header;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// The size class of a packet: Short for 4 to 60 bytes with offset and size
// 4-aligned, Long for 64 to 1024 bytes with both 64-aligned, else HostPacket.
std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes);

// The read requests of a host-to-tile transfer (long packets up to 1024
// bytes). Every packet must start inside the host exchange window, 32-byte
// aligned; the last may end above it. The whole list or HostPacket.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                              std::uint32_t tile_address,
                                                                              std::uint32_t host_offset,
                                                                              std::uint32_t bytes);

// The write headers of a tile-to-host transfer (long packets up to 256 bytes).
// The whole list or HostPacket.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                              std::uint32_t tile_address,
                                                                              std::uint32_t host_offset,
                                                                              std::uint32_t bytes);

// The zero-byte read that closes a tile-to-host transfer, naming a 32-byte
// aligned tile address inside the host exchange window.
std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                    std::uint32_t dummy_tile_address);

}  // namespace qor_exchange
