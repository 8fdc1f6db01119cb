// The default direct package's tile images, word for word: the static
// runtime linked at 0x4C010 with its three per-tile patches, the generated
// control program at 0x4C078, the follower block at 0x58000 and, on physical
// tile 0 (logical 0, target and its own XREQ owner of both host transfers),
// the input plan at 0x58010, the output plan at 0x58040 and their packet
// words at 0x50180 and 0x50190. Input: host offset 64, output: host offset
// 128, both 64 bytes at tile address 0x53FC0.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tiles_test {

inline constexpr std::uint32_t image_base = 0x4C010;
inline constexpr std::uint32_t buffer_address = 0x53FC0;
inline constexpr std::array<std::uint32_t, 4> bootloader_words{0x30F13004, 0x3F000002, 0x3E000000, 0x314C4251};

inline std::uint32_t completion_address(std::uint16_t physical) {
    return physical == 0 ? 0x58080 : 0x58040;
}

inline std::uint16_t logical_of(std::uint16_t physical) {
    for (std::uint16_t logical = 0; logical < 1472; ++logical) {
        const std::uint16_t pair = logical >> 1, lane = logical & 1, block = pair / 23;
        std::uint16_t row = pair % 23;
        if (block % 2 == 1) row = 22 - row;
        const std::uint16_t column = (block >> 1) * 4 + (block & 1);
        if (row * 64 + column + lane * 2 == physical) return logical;
    }
    return 0xFFFF;
}

// The tile's memory from 0x4C010 as little-endian bytes.
inline std::vector<std::uint8_t> default_direct_image(std::uint16_t physical) {
    std::vector<std::uint32_t> words(((physical == 0 ? 0x5807C : 0x5800C) - image_base) / 4, 0);
    auto put = [&](std::uint32_t address, std::initializer_list<std::uint32_t> values) {
        std::size_t index = (address - image_base) / 4;
        for (std::uint32_t v : values) words[index++] = v;
    };
    put(image_base, {0x19E00000 | completion_address(physical),
                     0x19D00000 | logical_of(physical) * 8u,
                     0x19C00000,
                     0x1904C078,
                     0x43000000,  // entry
                     0x21CC0001,
                     0x43700000,  // worker barrier
                     0x30413012,
                     0x0131F000,
                     0x0221F000,
                     0x21330004,
                     0x21220004,  // copy
                     0x2144FFFF,
                     0x3141300C,
                     0x43A00000,  //
                     0x31213015,
                     0x212F0001,
                     0x19A4C060,
                     0x21030000,
                     0x43000000,  // repeat
                     0x2122FFFF,
                     0x31213015,
                     0x43900000,  //
                     0x211F0001,
                     0x02E1F000,
                     0x3F000003});  // complete
    put(0x58000, {0x40C00001, 0x41800001, 0x43A00000});
    if (physical == 0) {
        put(0x4C078, {0x19A4C084, 0x19058010, 0x43000000, 0x19A4C090, 0x19058040, 0x43000000, 0x1904C06C, 0x43000000});
        put(0x58010, {0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0303, 0x782A0313, 0x41800000,
                      0x41800007, 0x19800640, 0x438080A0, 0x43A00000});
        put(0x50180, {0x00000001, 0x00000000, 0xEC0003FE, 0x00000011});
        put(0x58040, {0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, 0x782A0323, 0x782A0333, 0x79EA7F83,
                      0x40A00001, 0x782A0343, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000});
        put(0x50190, {0x00000001, 0x00000000, 0xA0000000, 0x00000021, 0xCC00020B, 0x00000000});
    } else {
        put(0x4C078, {0x19200001, 0x19358000, 0x1994C08C, 0x1904C04C, 0x43000000, 0x19200001, 0x19358000, 0x1994C0A0,
                      0x1904C04C, 0x43000000, 0x1904C06C, 0x43000000});
    }
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

}  // namespace tiles_test
