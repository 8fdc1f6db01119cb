// Checked 32-bit address and size arithmetic: an overflow becomes the named
// message error of the caller.
#pragma once

#include <qor/runtime/error.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace qor_runtime {

inline Result<std::uint32_t> checked_add(std::uint32_t left, std::uint64_t right, const std::string& overflow_message) {
  const std::uint64_t sum = std::uint64_t{left} + right;
  if (right > std::numeric_limits<std::uint32_t>::max() || sum > std::numeric_limits<std::uint32_t>::max()) {
    return runtime_error(overflow_message);
  }
  return static_cast<std::uint32_t>(sum);
}

}  // namespace qor_runtime
