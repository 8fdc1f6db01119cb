// Builds the simulator's fault and trace texts from pieces: text as it is,
// integers in decimal (hex() and hex_word() of diagnostics.hpp for addresses
// and words). g++ 12 has no <format>, and the platform keeps to the standard
// library.
#pragma once

#include "diagnostics.hpp"

#include <concepts>
#include <string>
#include <string_view>

namespace qor_sim {

namespace detail {
inline void append(std::string& out, std::string_view piece) {
    out += piece;
}
inline void append(std::string& out, const char* piece) {
    out += piece;
}
inline void append(std::string& out, const std::string& piece) {
    out += piece;
}
template <std::integral Number>
void append(std::string& out, Number number) {
    out += std::to_string(number);
}
}  // namespace detail

template <class... Pieces>
std::string text(const Pieces&... pieces) {
    std::string out;
    (detail::append(out, pieces), ...);
    return out;
}

}  // namespace qor_sim
