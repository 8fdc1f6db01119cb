// Whole files as text, for tests that prepare files and look at them after.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qor_host_e2e::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace qor_host_e2e::testing
