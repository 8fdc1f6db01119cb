// Device: the open accelerator. It owns the device node's handle and the
// mapping of the 0x80000-byte configuration window, both reached through a
// kernel port, and offers the checked register accesses and requests that the
// loader, the host session and the runner build on: initialisation, marks,
// configuration replay, the tile debug interface and host buffer attachment.
#pragma once

#include <qor/driver/clock.hpp>
#include <qor/driver/driver_error.hpp>
#include <qor/driver/kernel_interface.hpp>
#include <qor/driver/kernel_port.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace qor_driver {

// Blocks every signal for the calling thread, for good. The runner calls it
// once, before it opens the device.
Result<void> block_device_interrupt_signals();

// The little-endian u32 at `offset` of `bytes`; "truncated data" when the four
// bytes do not all lie inside.
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

class Device {
 public:
  // Opens the device node through the port that QOR_SIMULATOR selects.
  static Result<Device> open(std::string_view path);
  // Opens the device node through the given port, waiting on the given clock,
  // which must outlive the device.
  static Result<Device> open(std::string_view path, KernelPort port, const Clock& clock);

  Device(Device&& other) noexcept;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the node; failures are ignored.
  ~Device();

  // Stops monitoring, resets through the ICU mailbox, restarts monitoring.
  Result<void> initialize();

  Result<std::uint32_t> read_config(std::uint32_t offset) const;
  Result<void> write_config(std::uint32_t offset, std::uint32_t value) const;
  // Refuses offsets that are not 4-aligned or lie past the window.
  Result<void> check_offset(std::uint32_t offset) const;

  Result<void> ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const;
  Result<void> ioctl_pointer(std::uint64_t request, void* argument, std::string_view operation) const;
  Result<MailboxMessage> mailbox(MailboxMessage request) const;

  // Marks and configuration replay.
  Result<void> set_mark(std::uint32_t mark) const;
  Result<void> wait_mark(std::uint32_t offset, std::uint32_t expected,
                         std::chrono::milliseconds timeout) const;
  Result<void> wait_autoloader(std::chrono::milliseconds timeout) const;
  Result<void> replay_configuration(std::span<const std::uint8_t> image) const;

  // Tile debug interface; tiles are physical tile ids, contexts 0 to 15.
  using TileOperation = std::function<Result<std::uint32_t>()>;
  Result<std::uint32_t> read_tile_debug(std::uint16_t tile, std::uint32_t reg) const;
  Result<void> write_tile_debug(std::uint16_t tile, std::uint32_t reg, std::uint32_t value) const;
  Result<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context) const;
  Result<void> execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                        std::uint32_t instruction) const;
  Result<std::uint32_t> with_tile_context(std::uint16_t tile, std::uint32_t context,
                                          bool inactive_is_quiescent,
                                          const TileOperation& operation) const;
  Result<std::uint32_t> with_stopped_tile_context(std::uint16_t tile, std::uint32_t context,
                                                  const TileOperation& operation) const;
  Result<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const;
  Result<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                    std::uint32_t address,
                                                    bool inactive_is_quiescent) const;
  Result<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address) const;
  Result<std::uint32_t> read_tile_word_from_inactive_context(std::uint16_t tile,
                                                             std::uint32_t context,
                                                             std::uint32_t address) const;

  // Host buffer attachment under a small index.
  Result<void> attach_buffer(std::uint32_t index, void* address, std::size_t size) const;
  // Never fails: the outcome of the request is not examined.
  void detach_buffer(std::uint32_t index) const;
  Result<void> detach_all_buffers() const;

 private:
  Device(KernelPort port, const Clock& clock, int handle)
      : port_(std::move(port)), clock_(&clock), handle_(handle) {}

  // Without a given port, the port is selected once the path has been checked.
  static Result<Device> open_node(std::string_view path, std::optional<KernelPort> given,
                                  const Clock& clock);

  KernelPort port_;
  const Clock* clock_;
  int handle_;  // -1 once moved from
};

}  // namespace qor_driver
