// Fresh directories for tests that run tools, under one per-process root
// that is removed when the test program exits.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qor_elf_test {

inline const std::filesystem::path& scratch_root() {
  struct Root {
    std::filesystem::path path;
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Root root{std::filesystem::temp_directory_path() / ("qor-elf-tests-" + std::to_string(getpid()))};
  return root.path;
}

// An empty directory named `name` under the root.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const auto dir = scratch_root() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace qor_elf_test
