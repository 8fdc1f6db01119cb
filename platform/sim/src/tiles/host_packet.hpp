// Decoding of the two header words of a host exchange packet as a tile sends
// them: read requests (host-to-tile, and the zero-byte read that closes every
// tile-to-host transfer) and write headers (tile-to-host, data words follow).
// Every reserved bit is checked, so a header the packager got wrong is a
// fault rather than a silently different transfer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qor_sim {

struct HostPacketHeader {
    bool read = false;                 // word0 bit 30: read request, else write header
    bool is_long = false;              // word0 bit 29
    bool last = false;                 // word0 bits 26 and 27: last read of a transfer
    std::uint32_t tile = 0;            // physical tile named by the route
    std::uint32_t window_address = 0;  // read requests: 0x50000 + 32 x unit
    std::uint32_t host_offset = 0;
    std::uint32_t bytes = 0;  // 0 only for the zero-byte read
};

// The header or the reason it is malformed.
std::expected<HostPacketHeader, std::string> decode_host_packet(std::uint32_t word0, std::uint32_t word1);

// The XREQ bitmap's target, or the reason the bitmap is malformed. The
// bitmap's sender is the owner o; bit b names o | (b & 1) << 1 | (b >> 1) << 6.
std::expected<std::uint32_t, std::string> xreq_target(std::uint32_t owner, std::uint32_t word0, std::uint32_t word1);

}  // namespace qor_sim
