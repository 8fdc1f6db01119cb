// Inflation of sections stored compressed. libelf hands over the compression
// header and the raw stream; the stream is inflated here in bounded chunks so
// that a header claiming a huge size costs nothing until the data backs it,
// and output beyond the claimed size is refused rather than truncated.
#include "inflate.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qor_elf_reader {
namespace {

// Values of the compression header's type field that inflate_section accepts. chunk_size caps both
// the output of each decode call and the input fed to zlib per call, so memory grows only as real
// output appears.
constexpr std::uint32_t compression_zlib = 1;
constexpr std::uint32_t compression_zstd = 2;
constexpr std::size_t chunk_size = 64 * 1024;

// Builds the size error text. Overflow callers pass expected + 1, because the true size is unknown
// once decoding stops at the limit. Expected 63 with actual 64 gives "inflates to more than 63
// bytes, its header says 63". A short stream with expected 65 and actual 64 gives "inflates to 64
// bytes, its header says 65".
ReaderError size_mismatch(std::uint64_t expected, std::uint64_t actual_at_least) {
  return ReaderError{fmt::format("compressed section inflates to {}{} bytes, its header says {}",
                                 actual_at_least > expected ? "more than " : "",
                                 actual_at_least > expected ? expected : actual_at_least, expected)};
}

// Appends one chunk of output, refusing to grow past the expected size.
bool append_chunk(std::vector<std::uint8_t>& out, const std::uint8_t* chunk, std::size_t count,
                  std::uint64_t expected_size) {
  // The subtraction cannot underflow because out never grows past expected_size. Comparing this
  // way avoids the sum out.size() + count.
  if (count > expected_size - out.size()) return false;
  out.insert(out.end(), chunk, chunk + count);
  return true;
}

Result<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> stream,
                                               std::uint64_t expected_size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(ReaderError{"cannot start zlib inflation"});
  // Calls inflateEnd on every return path once inflateInit has succeeded.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, chunk_size> chunk;
  std::span<const std::uint8_t> rest = stream;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Feeds at most chunk_size bytes of input per call, so the cast to zlib's uInt cannot lose
    // bits.
    const auto feed = static_cast<uInt>(std::min<std::size_t>(rest.size(), chunk_size));
    z.next_in = const_cast<Bytef*>(rest.data());
    z.avail_in = feed;
    z.next_out = chunk.data();
    z.avail_out = chunk.size();
    status = inflate(&z, Z_NO_FLUSH);
    // Advances past only the input that inflate consumed. Any leftover bytes are fed again on the
    // next pass.
    rest = rest.subspan(feed - z.avail_in);
    if (status != Z_OK && status != Z_STREAM_END) {
      // Z_BUF_ERROR means no progress was possible. With the input used up, the stream ended
      // before Z_STREAM_END. Otherwise the data is corrupt.
      if (status == Z_BUF_ERROR && rest.empty()) {
        return std::unexpected(ReaderError{"compressed section stream is truncated"});
      }
      return std::unexpected(
          ReaderError{fmt::format("corrupt zlib stream in compressed section: {}", z.msg ? z.msg : "")});
    }
    // A pass may produce zero bytes. The append still runs, and the limit is checked before
    // anything is kept.
    if (!append_chunk(out, chunk.data(), chunk.size() - z.avail_out, expected_size)) {
      return std::unexpected(size_mismatch(expected_size, expected_size + 1));
    }
  }
  // Catches a stream that finishes cleanly but short of the header's size, as when the header
  // claims 65 for 64 bytes.
  if (out.size() != expected_size) return std::unexpected(size_mismatch(expected_size, out.size()));
  return out;
}

Result<std::vector<std::uint8_t>> inflate_zstd(std::span<const std::uint8_t> stream,
                                               std::uint64_t expected_size) {
  // The deleter frees the context on every return. A null context is caught on the next line.
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return std::unexpected(ReaderError{"cannot start zstd inflation"});
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, chunk_size> chunk;
  ZSTD_inBuffer input{stream.data(), stream.size(), 0};
  // Starts nonzero so the loop runs at least once. ZSTD_decompressStream returns 0 only when a
  // frame is complete.
  std::size_t status = 1;
  while (status != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const std::size_t before = input.pos;
    status = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(status)) {
      return std::unexpected(ReaderError{
          fmt::format("corrupt zstd stream in compressed section: {}", ZSTD_getErrorName(status))});
    }
    if (!append_chunk(out, chunk.data(), output.pos, expected_size)) {
      return std::unexpected(size_mismatch(expected_size, expected_size + 1));
    }
    // If the frame is incomplete and a call neither consumed input nor produced output, the input
    // has run out. Without this check the loop would spin forever.
    if (status != 0 && input.pos == before && output.pos == 0) {
      return std::unexpected(ReaderError{"compressed section stream is truncated"});
    }
  }
  if (out.size() != expected_size) return std::unexpected(size_mismatch(expected_size, out.size()));
  return out;
}

}  // namespace

// Selects the decoder by the header's compression type. Any other type is an error that names the
// value, as in "unsupported section compression type 9".
Result<std::vector<std::uint8_t>> inflate_section(std::uint32_t compression_type,
                                                  std::span<const std::uint8_t> stream,
                                                  std::uint64_t expected_size) {
  switch (compression_type) {
    case compression_zlib: return inflate_zlib(stream, expected_size);
    case compression_zstd: return inflate_zstd(stream, expected_size);
    default:
      return std::unexpected(
          ReaderError{fmt::format("unsupported section compression type {}", compression_type)});
  }
}

}  // namespace qor_elf_reader
