// Little-endian byte output for the ELF and container writers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor_platform_sdk {

// Appends bytes to a growing vector for the ELF, container and compression code. Integers are
// written low byte first. pad_to adds zero bytes until the size is a multiple of the alignment,
// and take moves out the finished buffer. An alignment of 0 or 1 adds nothing.
class ByteWriter {
public:
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void text(std::string_view data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void pad_to(std::size_t alignment) {
        while (alignment > 1 && bytes_.size() % alignment != 0) bytes_.push_back(0);
    }
    std::size_t size() const { return bytes_.size(); }
    void reserve(std::size_t size) { bytes_.reserve(size); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    void little_endian(std::uint64_t value, unsigned count) {
        // Byte i is bits 8i through 8i+7, so 0x1234 with a count of 2 becomes 34 12.
        for (unsigned i = 0; i < count; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qor_platform_sdk
