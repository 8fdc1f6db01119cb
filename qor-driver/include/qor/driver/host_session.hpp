// HostSession: the host side of a package's host exchange. It lays the host
// pages out in one pinned arena, attaches them to the device in the package's
// attach order, performs the start handshake and, for each host call, copies
// the inputs in, poisons the output ranges, stores the command word, steps
// through the call's phases with the host call handshake and copies the
// outputs back. Dropping it detaches the pages, last attached first, then
// releases the arena.
#pragma once

#include <qor/driver/device.hpp>
#include <qor/driver/host_buffer.hpp>
#include <qor/package/application.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor_driver {

// Where a host page lies inside the session's arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

class HostSession {
 public:
  // Lays the pages out, each at the system page size; nothing is attached
  // yet. The device must outlive the session.
  static Result<HostSession> create(const Device& device, qor_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // The start handshake, attaching the pages on the way.
  Result<void> start();

  // Runs one host call with exactly the bytes its input slices cover and
  // returns the bytes its output slices cover.
  Result<std::vector<std::uint8_t>> invoke(std::string_view name, std::span<const std::uint8_t> input);

 private:
  HostSession(const Device& device, qor_package::HostExchange protocol, HostBuffer storage,
              std::unordered_map<std::uint32_t, HostPageRange> pages)
      : device_(&device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {}

  static Result<HostSession> lay_out(const Device& device, qor_package::HostExchange protocol);
  Result<void> handshake_and_attach();
  Result<void> attach();
  Result<qor_package::HostCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
  // Refuses an output longer than the arena before anything is written.
  Result<void> check_output_extent(const qor_package::HostCall& call);
  Result<void> copy_input(const qor_package::HostCall& call, std::span<const std::uint8_t> input);
  Result<void> poison_output(const qor_package::HostCall& call);
  Result<std::vector<std::uint8_t>> drive(const qor_package::HostCall& call);
  Result<std::vector<std::uint8_t>> copy_output(const qor_package::HostCall& call);
  // The arena bytes of `size` bytes at `page_offset` in `page`.
  Result<std::span<std::uint8_t>> page_bytes(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size,
                                             const char* missing);

  const Device* device_;  // null once moved from
  qor_package::HostExchange protocol_;
  HostBuffer storage_;
  std::unordered_map<std::uint32_t, HostPageRange> pages_;
  std::vector<std::uint32_t> attached_pages_;
};

}  // namespace qor_driver
