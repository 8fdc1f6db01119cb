// SHA-256 digests as the package stores them: a blob's content digest and
// the package's build digest, rendered as lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qor_package {

using Digest = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits, two per byte in byte order, high nibble
// first.
std::string hex_digest(const Digest& digest);

}  // namespace qor_package
