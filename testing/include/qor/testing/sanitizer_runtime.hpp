// What a program built with the sanitizers (scripts/test-asan) needs of its
// machine beyond what the program itself does: the runtime reads its
// settings, threads and memory map from /proc, opens files of its own to
// check calls, and maps a shadow of the address space. Tests that take /proc
// away, or hold descriptors or address space to a tight limit, skip there,
// saying which.
#pragma once

#include <optional>
#include <string_view>

namespace qor_testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool built_with_sanitizers = true;
#else
inline constexpr bool built_with_sanitizers = false;
#endif

// Why a run without /proc cannot be judged in this build; none outside the
// sanitizer build.
inline std::optional<std::string_view> sanitizers_need_proc() {
  if (!built_with_sanitizers) return std::nullopt;
  return "the sanitizer runtime reads its settings and threads from /proc";
}

// Why a run at a tight descriptor limit cannot be judged in this build; none
// outside the sanitizer build.
inline std::optional<std::string_view> sanitizers_need_descriptors() {
  if (!built_with_sanitizers) return std::nullopt;
  return "the sanitizer runtime opens files of its own to check calls, which a tight descriptor limit refuses";
}

// Why a run under a tight address-space limit cannot be judged in this
// build; none outside the sanitizer build.
inline std::optional<std::string_view> sanitizers_need_address_space() {
  if (!built_with_sanitizers) return std::nullopt;
  return "the sanitizer runtime needs more address space";
}

}  // namespace qor_testing
