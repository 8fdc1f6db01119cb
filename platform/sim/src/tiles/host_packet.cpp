// Host packet header fields (t = physical tile): bit 31 always set, bit 30
// read, bit 29 long, bit 28 clear, bits 26-27 last read, bits 16-25 t >> 1,
// bit 15 t & 1, bits 10-14 clear, bit 9 read, bits 0-8 window unit (reads).
// Word 1: bit 31 t & 1, bits 4-30 host offset in units, bits 0-3 length.
#include "host_packet.hpp"

#include "text.hpp"

#include <bit>

namespace qor_sim {
namespace {

// Callers pass only constant indices from 0 to 31.
bool bit(std::uint32_t word, unsigned index) {
    return ((word >> index) & 1) != 0;
}

}  // namespace

// The fixed bits are checked first, so a header failing any of them returns an error and no
// fields.
std::expected<HostPacketHeader, std::string> decode_host_packet(std::uint32_t word0, std::uint32_t word1) {
    if (!bit(word0, 31)) return std::unexpected(text("header ", hex_word(word0), " lacks bit 31"));
    if (bit(word0, 28)) return std::unexpected(text("header ", hex_word(word0), " has bit 28 set"));
    if ((word0 & 0x7C00) != 0) return std::unexpected(text("header ", hex_word(word0), " has bits 10-14 set"));
    // Both bits carry t & 1, so a disagreement means the two words do not belong to the same
    // route.
    if (bit(word1, 31) != bit(word0, 15)) {
        return std::unexpected(text("header ", hex_word(word0), " ", hex_word(word1), ": route bit of word 1 differs"));
    }
    HostPacketHeader header;
    header.read = bit(word0, 30);
    header.is_long = bit(word0, 29);
    // For example, bits 16-25 holding 5 and bit 15 set give tile (5 << 1) | 1 = 11.
    header.tile = (((word0 >> 16) & 0x3FF) << 1) | ((word0 >> 15) & 1);
    const bool flag26 = bit(word0, 26);
    const bool flag27 = bit(word0, 27);
    const std::uint32_t length = word1 & 0xF;
    // The offset field counts 64-byte units for long packets and 4-byte units otherwise. For word
    // 1 = 0x35 (field 3, length 5), a short packet gives offset 12 and 20 bytes, and a long one
    // gives offset 192 and 320 bytes.
    const unsigned shift = header.is_long ? 6 : 2;
    header.host_offset = ((word1 & 0x7FFFFFFF) >> 4) << shift;
    // A 27-bit field shifted by 6 can exceed 32 bits, so the field must not exceed 0x3FFFFFF.
    if (header.is_long && (word1 & 0x7FFFFFFF) >> 4 > (0xFFFFFFFFu >> 6)) {
        return std::unexpected(text("header ", hex_word(word0), " ", hex_word(word1), ": host offset overflows"));
    }
    // A long length of 0 stands for 16 units, so long packets carry 64 to 1024 bytes and short
    // ones 0 to 60.
    header.bytes = header.is_long ? 64 * (length == 0 ? 16 : length) : 4 * length;

    if (header.read) {
        if (!bit(word0, 9)) return std::unexpected(text("read request ", hex_word(word0), " lacks bit 9"));
        if (flag26 != flag27) {
            return std::unexpected(text("read request ", hex_word(word0), " sets only one of bits 26 and 27"));
        }
        header.last = flag26;
        // Each unit is 32 bytes, so unit 3 lands at 0x50060.
        header.window_address = 0x50000 + 32 * (word0 & 0x1FF);
        // A zero-byte read is accepted only as the closing marker.
        if (header.bytes == 0 && (!header.last || header.host_offset != 0)) {
            return std::unexpected(
                text("zero-byte read ", hex_word(word0), " ", hex_word(word1), " must be last and name host offset 0"));
        }
        return header;
    }
    if (bit(word0, 9) || flag26 || flag27 || (word0 & 0x1FF) != 0) {
        return std::unexpected(text("write header ", hex_word(word0), " has read-request bits set"));
    }
    if (header.bytes == 0)
        return std::unexpected(text("write header ", hex_word(word0), " ", hex_word(word1), " carries no data"));
    // This limits long writes to lengths 1 to 4.
    if (header.is_long && header.bytes > 256) {
        return std::unexpected(text("long write of ", header.bytes, " bytes exceeds 256"));
    }
    return header;
}

std::expected<std::uint32_t, std::string> xreq_target(std::uint32_t owner, std::uint32_t word0, std::uint32_t word1) {
    if ((word0 & 0xFF000000) != 0) {
        return std::unexpected(text("XREQ bitmap word 0 ", hex_word(word0), " uses bits 24-31"));
    }
    if (std::popcount(word0) + std::popcount(word1) != 1) {
        return std::unexpected(
            text("XREQ bitmap ", hex_word(word0), " ", hex_word(word1), " must name exactly one tile"));
    }
    // Word 1's bits are numbered on from 24. For owner 1 and word 1 = 0x2, index 25 gives 1 | 2 |
    // 12 << 6 = 771.
    const auto index = word0 != 0 ? static_cast<std::uint32_t>(std::countr_zero(word0))
                                  : 24 + static_cast<std::uint32_t>(std::countr_zero(word1));
    return owner | (index & 1) << 1 | (index >> 1) << 6;
}

}  // namespace qor_sim
