// The compiled program file (.gp): "QORGP1\n\0", u32 ELF size, u32 JSON size,
// the ELF bytes, the JSON bytes; nothing after them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_platform_sdk {

struct ContainerParts {
    std::span<const std::uint8_t> elf;
    std::span<const std::uint8_t> json;
};

std::expected<std::vector<std::uint8_t>, std::string> make_container(std::span<const std::uint8_t> elf,
                                                                     std::string_view json);

// Refuses a file whose magic or sizes do not match its length.
std::expected<ContainerParts, std::string> parse_container(std::span<const std::uint8_t> file);

}  // namespace qor_platform_sdk
