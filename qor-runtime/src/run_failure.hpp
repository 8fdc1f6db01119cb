// The device failures of a run (session start, host call, completion) carry
// both run diagnostics, read from the device after the failure.
#pragma once

#include <qor/runtime/diagnostics.hpp>
#include <qor/runtime/error.hpp>

#include <fmt/format.h>

#include <string>

namespace qor_runtime {

inline RuntimeError run_failure(std::string_view context, const qor_driver::Device& device,
                                const qor_package::Application& package) {
  // The states are read before the sources.
  const std::string states = supervisor_state_summary(device, package);
  const std::string sources = host_source_summary(device, package);
  return RuntimeError::message(
      fmt::format("{}; supervisor states: {}; device outputs: {}", context, states, sources));
}

}  // namespace qor_runtime
