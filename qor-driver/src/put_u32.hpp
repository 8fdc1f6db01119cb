// Host memory that the device reads (load frames, transport descriptors, the
// host call command word) holds its integers little-endian.
#pragma once

#include <cstdint>

namespace qor_driver::detail {

inline void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace qor_driver::detail
