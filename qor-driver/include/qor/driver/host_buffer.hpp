// Host memory the device reads and writes: HostBuffer, an anonymous, private,
// pre-faulted and zero-filled mapping, and BufferAttachment, which keeps a
// buffer attached to the device under an index for as long as it lives.
#pragma once

#include <qor/driver/device.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_driver {

class HostBuffer {
 public:
  // Fails with Io "allocate pinned host buffer" when the mapping is refused
  // (also for 0 bytes).
  static Result<HostBuffer> create(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&&) = delete;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_;
  std::size_t size_;
};

// Detaches its index when destroyed; the buffer must outlive it.
class BufferAttachment {
 public:
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index, void* address,
                                         std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}

  const Device* device_;  // null once moved from
  std::uint32_t index_;
};

}  // namespace qor_driver
