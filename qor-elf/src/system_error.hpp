#pragma once

#include <qor/elf/error.hpp>

#include <system_error>

namespace qor_elf {

// An errno value as an Io error result.
inline std::unexpected<ElfError> system_error(int code) {
  return std::unexpected(ElfError(std::error_code(code, std::system_category())));
}

// The same, saying what was being done and on which path.
inline std::unexpected<ElfError> system_error(int code, ElfError::IoContext context) {
  return std::unexpected(ElfError(std::error_code(code, std::system_category()), std::move(context)));
}

}  // namespace qor_elf
