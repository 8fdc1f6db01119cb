// Where sorc's output goes and how sor-objdump's reaches standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qor_platform_sdk {

// A device node or FIFO at `path` (a link to one counts as one: /dev/stdout)
// is written in place and stays what it is. Anything else, or nothing, is
// replaced: the bytes go to a fresh temporary file beside `path`, created
// exclusively under a name nobody can guess, which is renamed into place
// when complete and removed otherwise, so `path` never holds a partial file
// and no file sorc did not create is ever opened for writing.
std::expected<void, std::string> write_output_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Writes every byte to standard output, retrying partial writes.
std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes);

}  // namespace qor_platform_sdk
