// The hardware autoloader. Words written to the data port 0x2070 collect in
// a FIFO; kick 1 (0x2068 = 0x10013F while 0x206C holds 0x2000000 |
// kib << 10) stages exactly kib KiB of them as the bootloader; kick 2 (0x206C
// holding 0x209C000 | kib) asks for it to be installed on the tiles, the
// tile count in the upper bits of the kick and 0x13F below them. A kick that
// fails a check leaves the busy bit set, so the host's autoloader wait times
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qor_sim {

class Diagnostics;

class Autoloader {
public:
    explicit Autoloader(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

    void reset();
    void data_word(std::uint32_t word);

    struct ControlWrite {
        std::uint32_t stored;                       // what 0x2068 reads afterwards
        std::optional<std::uint32_t> install_count;  // a successful kick 2: install on this many tiles
    };
    // A write of the control register while the parameter register holds
    // `parameter`.
    ControlWrite control(std::uint32_t value, std::uint32_t parameter);

    // The staged bootloader, kib × 1024 bytes (empty before kick 1).
    std::span<const std::uint8_t> staged() const { return staged_; }

private:
    bool kick_1(std::uint32_t value, std::uint32_t kib);
    bool kick_2(std::uint32_t value, std::uint32_t kib, std::uint32_t& install_count);

    Diagnostics& diagnostics_;
    std::vector<std::uint32_t> fifo_;
    bool overflowed_ = false;
    std::vector<std::uint8_t> staged_;
};

}  // namespace qor_sim
