// Tile objects for the packager's tests, compiled from assembly with the
// SDK's tile compiler: the device sources themselves and variants of them.
// Each source is compiled once per test program.
#pragma once

#include <qor/elf/toolchain.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qor_runtime::testing {

#if defined(QOR_RUNNER_TEST_SDK_ROOT) && defined(QOR_RUNNER_TEST_DEVICE_DIR)
inline constexpr bool have_sdk = true;
inline const std::filesystem::path sdk_root = QOR_RUNNER_TEST_SDK_ROOT;
inline const std::filesystem::path device_dir = QOR_RUNNER_TEST_DEVICE_DIR;
#else
inline constexpr bool have_sdk = false;
inline const std::filesystem::path sdk_root;
inline const std::filesystem::path device_dir;
#endif

inline std::string device_source(const std::string& file) {
  std::ifstream in(device_dir / file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The object compiled from `source` with the extra compiler flags, or nullopt
// (with a test failure) when the SDK refuses it.
inline std::optional<std::vector<std::uint8_t>> compile_tile_object(const std::string& name,
                                                                    const std::string& source,
                                                                    const std::vector<std::string>& flags = {}) {
  static std::map<std::pair<std::string, std::vector<std::string>>, std::vector<std::uint8_t>> compiled;
  if (const auto found = compiled.find({source, flags}); found != compiled.end()) return found->second;
  const auto dir = std::filesystem::temp_directory_path() / ("qor-packager-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  static const struct RemoveAtExit {
    std::filesystem::path dir;
    ~RemoveAtExit() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_at_exit{dir};
  const auto source_path = dir / (name + ".S");
  std::ofstream(source_path) << source;
  const auto artifact = qor_elf::Toolchain::from_sdk(sdk_root).compile(source_path, dir, name, flags);
  if (!artifact) {
    ADD_FAILURE() << "compiling " << name << ": " << artifact.error().display();
    return std::nullopt;
  }
  std::ifstream in(artifact->object, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  compiled.emplace(std::pair{source, flags}, bytes);
  return bytes;
}

inline std::optional<std::vector<std::uint8_t>> static_runtime_object() {
  return compile_tile_object("static_runtime", device_source("static_runtime.S"));
}

}  // namespace qor_runtime::testing
