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
#include "try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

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
    QOR_ASSIGN_OR_RETURN(const std::size_t end, extent(call.outputs));
    largest = std::max(largest, end);
  }
  return largest;
}

// Places each output slice of the call's result at its file offset; a later
// slice overwrites what an earlier one left there. The output grows to each
// slice's end as the device fills it, so its size never rests on offsets
// alone.
Result<void> gather_output(const qor_package::HostCall& call, std::span<const std::uint8_t> result,
                           std::vector<std::uint8_t>& output) {
  for (const HostSlice& slice : call.outputs) {
    const std::size_t start = slice.file_offset;
    const std::size_t end = start + slice.size;  // within the output extent
    if (end > result.size()) {
      return runtime_error(fmt::format("generated host call {} returned {} bytes, expected at least {}", call.name,
                                       result.size(), end));
    }
    if (output.size() < end) output.resize(end, 0);
    std::copy(result.begin() + start, result.begin() + end, output.begin() + start);
  }
  return {};
}

}  // namespace

Result<std::span<const std::uint8_t>> call_input(const qor_package::HostCall& call,
                                                 std::span<const std::uint8_t> input) {
  QOR_ASSIGN_OR_RETURN(const std::size_t size, extent(call.inputs));
  if (input.size() < size) return runtime_error("host input is shorter than generated call range");
  return input.first(size);
}

namespace {

Result<std::vector<std::uint8_t>> run_host_steps(const qor_package::Application& package,
                                                 std::span<const std::uint8_t> bootloader,
                                                 std::span<const std::uint8_t> configuration,
                                                 std::string_view device_path, std::span<const std::uint8_t> input) {
  const qor_package::HostExchange& protocol = package.host_exchange;
  if (protocol.calls.empty()) return runtime_error("application has no generated host graph call");

  QOR_RETURN_IF_ERROR(qor_driver::block_device_interrupt_signals());
  QOR_ASSIGN_OR_RETURN(qor_driver::Device device, qor_driver::Device::open(device_path));
  QOR_RETURN_IF_ERROR(device.initialize());
  QOR_RETURN_IF_ERROR(device.replay_configuration(configuration));
  {
    QOR_ASSIGN_OR_RETURN(const qor_driver::Loader loader, qor_driver::Loader::create(device, bootloader));
    QOR_RETURN_IF_ERROR(loader.load(package, protocol.startup_mark));
  }
  for (const auto& write : package.device_config_writes) {
    QOR_RETURN_IF_ERROR(device.write_config(write.offset, write.value));
  }

  QOR_ASSIGN_OR_RETURN(qor_driver::HostSession session, qor_driver::HostSession::create(device, protocol));
  if (auto r = session.start(); !r) {
    return std::unexpected(run_failure(
        fmt::format("generated host startup rendezvous: {}", r.error().message()), device, package));
  }

  // Checked before any call runs; the output itself grows as calls return.
  QOR_RETURN_IF_ERROR(output_extent(protocol));
  std::vector<std::uint8_t> output;
  for (const auto& call : protocol.calls) {
    QOR_ASSIGN_OR_RETURN(const auto part, call_input(call, input));
    auto result = session.invoke(call.name, part);
    if (!result) {
      return std::unexpected(run_failure(
          fmt::format("generated host call {}: {}", call.name, result.error().message()), device, package));
    }
    QOR_RETURN_IF_ERROR(gather_output(call, *result, output));
  }

  // Not awaited: the register returns to 0 only once every tile has completed.
  QOR_RETURN_IF_ERROR(device.write_config(host_call_handshake, 1));
  QOR_RETURN_IF_ERROR(verify_runtime_completion(device, package));

  QOR_LOG_DEBUG("qor_runtime", "host exchange supervisor states",
                {"states", qor_log::Display{supervisor_state_summary(device, package)}});
  QOR_LOG_DEBUG("qor_runtime", "host exchange device sources",
                {"sources", qor_log::Display{host_source_summary(device, package)}});
  return output;
}

}  // namespace

Result<std::vector<std::uint8_t>> run_host(const qor_package::Application& package,
                                           std::span<const std::uint8_t> bootloader,
                                           std::span<const std::uint8_t> configuration,
                                           std::string_view device_path, std::span<const std::uint8_t> input) {
  // Whatever the run held is released on the way out, session before device.
  try {
    return run_host_steps(package, bootloader, configuration, device_path, input);
  } catch (const std::bad_alloc&) {
    return runtime_error("out of memory during the host run");
  }
}

}  // namespace qor_runtime
