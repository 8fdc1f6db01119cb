/*
 * Declares the UTF-8 check that decides whether a name is readable.
 */
#pragma once

#include <string_view>

namespace qor_elf_reader {

bool is_valid_utf8(std::string_view text);

}  // namespace qor_elf_reader
