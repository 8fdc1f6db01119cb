// Writes the simulator's default device configuration image: "QORCFG1\0",
// a count, then (offset, value) pairs, all inside the inert configuration
// storage 0x0000-0x1FFC so that replaying it has no effect on the device.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

struct RegisterWrite {
    std::uint32_t offset;
    std::uint32_t value;
};

constexpr RegisterWrite default_writes[] = {
    {0x0100, 0x00000001},
    {0x0104, 0x00000002},
    {0x0108, 0x00000003},
    {0x010C, 0x00000004},
};

void put_u32(std::vector<char>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_default_config OUTPUT\n", stderr);
        return 2;
    }
    std::vector<char> image{'Q', 'O', 'R', 'C', 'F', 'G', '1', '\0'};
    put_u32(image, std::size(default_writes));
    for (const RegisterWrite& write : default_writes) {
        put_u32(image, write.offset);
        put_u32(image, write.value);
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_default_config: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
