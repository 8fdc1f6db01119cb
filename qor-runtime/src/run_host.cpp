// The host run: every step ends the run at its first failure. The device is
// declared before the session, so the session (detaching its pages) is always
// released first; the loader lives only for the load. The device itself is
// never reset or stopped by the host: loaded tiles keep the state they reached.
#include <qor/runtime/run_host.hpp>

#include <qor/driver/host_session.hpp>
#include <qor/driver/loader.hpp>
#include <qor/log.hpp>
#include <qor/runtime/diagnostics.hpp>

#include "run_failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qor_runtime {
namespace {

using qor_package::HostSlice;

// The host call handshake register; the runner's last write of 1 lets the
// tiles leave their final host phase and run to completion.
constexpr std::uint32_t host_call_handshake = 0x3030;

// The largest file_offset + size over the slices, 0 without slices, as a host
// size.
Result<std::size_t> extent(const std::vector<HostSlice>& slices) {
  std::uint64_t largest = 0;
  for (const HostSlice& slice : slices) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(slice.file_offset, slice.size, &end)) {
      return std::unexpected(RuntimeError::integer_conversion());
    }
    largest = std::max(largest, end);
  }
  if (largest > std::numeric_limits<std::size_t>::max()) return std::unexpected(RuntimeError::integer_conversion());
  return static_cast<std::size_t>(largest);
}

Result<std::size_t> output_extent(const qor_package::HostExchange& protocol) {
  std::size_t largest = 0;
  for (const auto& call : protocol.calls) {
    auto end = extent(call.outputs);
    if (!end) return end;
    largest = std::max(largest, *end);
  }
  return largest;
}

// Places each output slice of the call's result at its file offset; a later
// slice overwrites what an earlier one left there.
Result<void> gather_output(const qor_package::HostCall& call, std::span<const std::uint8_t> result,
                           std::span<std::uint8_t> output) {
  for (const HostSlice& slice : call.outputs) {
    const std::size_t start = slice.file_offset;
    const std::size_t end = start + slice.size;  // within the output extent
    if (end > result.size()) {
      return runtime_error(fmt::format("generated host call {} returned {} bytes, expected at least {}", call.name,
                                       result.size(), end));
    }
    std::copy(result.begin() + start, result.begin() + end, output.begin() + start);
  }
  return {};
}

}  // namespace

Result<std::span<const std::uint8_t>> call_input(const qor_package::HostCall& call,
                                                 std::span<const std::uint8_t> input) {
  auto size = extent(call.inputs);
  if (!size) return std::unexpected(size.error());
  if (input.size() < *size) return runtime_error("host input is shorter than generated call range");
  return input.first(*size);
}

Result<std::vector<std::uint8_t>> run_host(const qor_package::Application& package,
                                           std::span<const std::uint8_t> bootloader,
                                           std::span<const std::uint8_t> configuration,
                                           std::string_view device_path, std::span<const std::uint8_t> input) {
  const qor_package::HostExchange& protocol = package.host_exchange;
  if (protocol.calls.empty()) return runtime_error("application has no generated host graph call");

  if (auto r = qor_driver::block_device_interrupt_signals(); !r) return std::unexpected(RuntimeError(r.error()));
  auto device = qor_driver::Device::open(device_path);
  if (!device) return std::unexpected(RuntimeError(device.error()));
  if (auto r = device->initialize(); !r) return std::unexpected(RuntimeError(r.error()));
  if (auto r = device->replay_configuration(configuration); !r) return std::unexpected(RuntimeError(r.error()));
  {
    auto loader = qor_driver::Loader::create(*device, bootloader);
    if (!loader) return std::unexpected(RuntimeError(loader.error()));
    if (auto r = loader->load(package, protocol.startup_mark); !r) return std::unexpected(RuntimeError(r.error()));
  }
  for (const auto& write : package.device_config_writes) {
    if (auto r = device->write_config(write.offset, write.value); !r) return std::unexpected(RuntimeError(r.error()));
  }

  auto session = qor_driver::HostSession::create(*device, protocol);
  if (!session) return std::unexpected(RuntimeError(session.error()));
  if (auto r = session->start(); !r) {
    return std::unexpected(run_failure(
        fmt::format("generated host startup rendezvous: {}", r.error().message()), *device, package));
  }

  auto size = output_extent(protocol);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> output(*size, 0);
  for (const auto& call : protocol.calls) {
    auto part = call_input(call, input);
    if (!part) return std::unexpected(part.error());
    auto result = session->invoke(call.name, *part);
    if (!result) {
      return std::unexpected(run_failure(
          fmt::format("generated host call {}: {}", call.name, result.error().message()), *device, package));
    }
    if (auto r = gather_output(call, *result, output); !r) return std::unexpected(r.error());
  }

  // Not awaited: the register returns to 0 only once every tile has completed.
  if (auto r = device->write_config(host_call_handshake, 1); !r) return std::unexpected(RuntimeError(r.error()));
  if (auto r = verify_runtime_completion(*device, package); !r) return std::unexpected(r.error());

  QOR_LOG_DEBUG("qor_runtime", "host exchange supervisor states",
                {"states", qor_log::Display{supervisor_state_summary(*device, package)}});
  QOR_LOG_DEBUG("qor_runtime", "host exchange device sources",
                {"sources", qor_log::Display{host_source_summary(*device, package)}});
  return output;
}

}  // namespace qor_runtime
