#pragma once

#include <qor/elf/error.hpp>

#include <system_error>

namespace qor_elf {

// An errno value as an Io error result.
inline std::unexpected<ElfError> system_error(int code) {
  return std::unexpected(ElfError(std::error_code(code, std::system_category())));
}

}  // namespace qor_elf
