// The program's own file work: whole-file reads and the optional package
// file, with the operating system's error kept for the failure message.
#pragma once

#include <qor/host_e2e/failure.hpp>
#include <qor/package/application.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qor_host_e2e {

// The whole file; "cannot read {path}: Os { ... }" when it cannot be read.
Outcome<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Creates (or truncates) the file and writes the package into it.
Outcome<void> write_package_file(const qor_package::Application& package, const std::filesystem::path& path);

}  // namespace qor_host_e2e
