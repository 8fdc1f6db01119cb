/*
 * Makes the compressed payloads for ELF sections. One form is a zlib stream that uses only stored
 * deflate blocks, split into blocks no longer than the 16-bit length field allows and followed by
 * an Adler-32 checksum. The other is a zstd frame. Zstd failures come back as text.
 */
#include "qor/sdk/compression.hpp"

#include <zstd.h>

#include <algorithm>

#include "byte_writer.hpp"

namespace qor_platform_sdk {
namespace {

std::uint32_t adler32(std::span<const std::uint8_t> data) {
    constexpr std::uint32_t modulus = 65521;
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : data) {
        // Both sums stay below the modulus, so the checksum packs b into the high 16 bits and a
        // into the low 16 bits.
        a = (a + byte) % modulus;
        b = (b + a) % modulus;
    }
    return (b << 16) | a;
}

}  // namespace

std::vector<std::uint8_t> zlib_stored_stream(std::span<const std::uint8_t> data) {
    constexpr std::size_t max_block = 0xFFFF;
    ByteWriter out;
    out.u8(0x78);  // deflate, 32 KiB window
    out.u8(0x01);  // no dictionary, fastest level; (0x78 << 8 | 0x01) % 31 == 0
    std::size_t done = 0;
    // The do-while makes empty input still produce one final block of length 0.
    do {
        const std::size_t length = std::min(max_block, data.size() - done);
        const bool last = done + length == data.size();
        out.u8(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        out.u16(static_cast<std::uint16_t>(length));
        // The stored-block header is the length followed by its ones' complement, both
        // little-endian.
        out.u16(static_cast<std::uint16_t>(~length));
        out.bytes(data.subspan(done, length));
        done += length;
    } while (done < data.size());
    const std::uint32_t checksum = adler32(data);
    // The zlib trailer stores Adler-32 high byte first, unlike the little-endian block lengths.
    for (int shift = 24; shift >= 0; shift -= 8) out.u8(static_cast<std::uint8_t>(checksum >> shift));
    return out.take();
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_frame(std::span<const std::uint8_t> data) {
    // The buffer is sized to ZSTD_compressBound, so it can hold the output, and is then cut to the
    // length actually written. Level 3 is used.
    std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
    const std::size_t written = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
    frame.resize(written);
    return frame;
}

}  // namespace qor_platform_sdk
