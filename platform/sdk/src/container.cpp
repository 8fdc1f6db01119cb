/*
 * Packs a compiled program as a 16-byte header followed by the ELF bytes and then the JSON text.
 * The header is the 8-byte magic and then the two lengths as little-endian 32-bit words.
 * parse_container reverses this and returns spans into the caller's buffer, not copies. A file
 * whose length differs from the sum the header gives is rejected.
 */
#include "qor/sdk/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "byte_writer.hpp"

namespace qor_platform_sdk {
namespace {

// The explicit length keeps the trailing NUL as the eighth magic byte. Constructing from a plain
// string literal would stop before it.
constexpr std::string_view magic{"QORGP1\n\0", 8};
constexpr std::size_t header_size = 16;

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The top byte is widened before the 24-bit shift. The other bytes are promoted to int, and
    // their shifts stay below bit 31.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> make_container(std::span<const std::uint8_t> elf,
                                                                     std::string_view json) {
    try {
        ByteWriter out;
        out.reserve(header_size + elf.size() + json.size());
        out.text(magic);
        // both sizes are held far below 2^32 by the object and metadata limits
        out.u32(static_cast<std::uint32_t>(elf.size()));
        out.u32(static_cast<std::uint32_t>(json.size()));
        out.bytes(elf);
        out.text(json);
        return out.take();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while writing the compiled program"));
    }
}

std::expected<ContainerParts, std::string> parse_container(std::span<const std::uint8_t> file) {
    if (file.size() < header_size || !std::equal(magic.begin(), magic.end(), file.begin())) {
        return std::unexpected(std::string("not a compiled program: expected the \"QORGP1\" header"));
    }
    // The sizes are held in 64 bits so that adding two 32-bit lengths and the header cannot wrap.
    const std::uint64_t elf_size = read_u32(file, 8);
    const std::uint64_t json_size = read_u32(file, 12);
    // The total must match exactly, so trailing bytes are refused as well as truncated files.
    if (header_size + elf_size + json_size != file.size()) {
        return std::unexpected(fmt::format("compiled program is {} bytes; its header announces {} (16 + ELF {} + "
                                           "JSON {})", file.size(), header_size + elf_size + json_size, elf_size,
                                           json_size));
    }
    // The returned spans point into file, so the caller's buffer must outlive the parts.
    return ContainerParts{file.subspan(header_size, elf_size), file.subspan(header_size + elf_size, json_size)};
}

}  // namespace qor_platform_sdk
