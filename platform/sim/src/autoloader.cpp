#include "autoloader.hpp"

#include "diagnostics.hpp"
#include "register_map.hpp"

#include <cstring>
#include <string>

namespace qor_sim {
namespace {

constexpr std::size_t fifo_words = 1024;  // 4 KiB, the largest bootloader
constexpr std::uint32_t words_per_kib = 256;
constexpr std::uint32_t stage_parameter = 0x2000000;    // | kib << 10
constexpr std::uint32_t install_parameter = 0x209C000;  // | kib
constexpr std::uint32_t max_install_count = 2048;
// Busy bit and load pointer 0x3F, the last word's index modulo 64 for every
// bootloader length (a multiple of 1 KiB): the low nine bits of both kicks.
constexpr std::uint32_t kick_low_bits = 0x13F;
constexpr std::uint32_t kick_1_value = 0x100000 | kick_low_bits;

// kib from 1 to 4 when the parameter has the form, else 0.
std::uint32_t stage_kib(std::uint32_t parameter) {
    std::uint32_t kib = (parameter - stage_parameter) >> 10;
    return parameter == (stage_parameter | kib << 10) && kib >= 1 && kib <= 4 ? kib : 0;
}

std::uint32_t install_kib(std::uint32_t parameter) {
    std::uint32_t kib = parameter - install_parameter;
    return parameter >= install_parameter && kib >= 1 && kib <= 4 ? kib : 0;
}

}  // namespace

void Autoloader::reset() {
    fifo_.clear();
    overflowed_ = false;
    staged_.clear();
}

void Autoloader::data_word(std::uint32_t word) {
    if (fifo_.size() == fifo_words) {
        if (!overflowed_) {
            diagnostics_.refuse("autoloader", "more than 1024 words written to the data port; the next kick fails");
        }
        overflowed_ = true;
        return;
    }
    fifo_.push_back(word);
}

Autoloader::ControlWrite Autoloader::control(std::uint32_t value, std::uint32_t parameter) {
    if (!(value & autoloader_busy)) {
        if (value == 0) {
            fifo_.clear();
            overflowed_ = false;
        }
        return {value, std::nullopt};
    }
    std::uint32_t install_count = 0;
    bool done = false;
    if (std::uint32_t kib = stage_kib(parameter)) {
        done = kick_1(value, kib);
    } else if (std::uint32_t kib = install_kib(parameter)) {
        done = kick_2(value, kib, install_count);
    } else {
        diagnostics_.refuse("autoloader kick " + hex(value),
                            "register 0x206c holds " + hex(parameter) + ", neither 0x2000000 | kib << 10 nor 0x209c000 | kib");
    }
    if (!done) return {value, std::nullopt};
    return {value & ~autoloader_busy, install_count ? std::optional(install_count) : std::nullopt};
}

bool Autoloader::kick_1(std::uint32_t value, std::uint32_t kib) {
    std::string subject = "autoloader kick 1";
    if (value != kick_1_value) {
        diagnostics_.refuse(subject, "value " + hex(value) + ", expected " + hex(kick_1_value));
        return false;
    }
    if (overflowed_) {
        diagnostics_.refuse(subject, "the data port overflowed");
        return false;
    }
    if (fifo_.size() != kib * words_per_kib) {
        diagnostics_.refuse(subject, std::to_string(fifo_.size()) + " words in the FIFO, expected " +
                                         std::to_string(kib * words_per_kib) + " for " + std::to_string(kib) + " KiB");
        return false;
    }
    staged_.resize(fifo_.size() * 4);
    std::memcpy(staged_.data(), fifo_.data(), staged_.size());
    fifo_.clear();
    diagnostics_.trace("dev", "autoloader kick 1: staged " + std::to_string(kib) + " KiB");
    return true;
}

bool Autoloader::kick_2(std::uint32_t value, std::uint32_t kib, std::uint32_t& install_count) {
    std::string subject = "autoloader kick 2";
    if (staged_.empty()) {
        diagnostics_.refuse(subject, "no bootloader staged");
        return false;
    }
    if (staged_.size() != kib * 1024) {
        diagnostics_.refuse(subject, "register 0x206c names " + std::to_string(kib) + " KiB, staged " +
                                         std::to_string(staged_.size() / 1024) + " KiB");
        return false;
    }
    if ((value & 0x1FF) != kick_low_bits) {
        diagnostics_.refuse(subject, "value " + hex(value) + " has low bits " + hex(value & 0x1FF) + ", expected " +
                                         hex(kick_low_bits) + " (busy bit and load pointer 0x3f)");
        return false;
    }
    std::uint64_t count = (std::uint64_t{value} >> 9) + 1;
    if (count > max_install_count) {
        diagnostics_.refuse(subject, "tile count " + std::to_string(count & 0xFFFFFFFF) + " is not in 1 to 2048");
        return false;
    }
    install_count = static_cast<std::uint32_t>(count);
    return true;
}

}  // namespace qor_sim
