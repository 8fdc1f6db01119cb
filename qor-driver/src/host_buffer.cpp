// Pinned host buffers and their attachment to the device.
#include <qor/driver/host_buffer.hpp>

#include <limits>
#include <sys/mman.h>

namespace qor_driver {

Result<HostBuffer> HostBuffer::create(std::size_t size) {
  // Length 0 makes mmap fail, so create(0) returns an error; MAP_POPULATE faults the pages in at
  // once rather than on first touch.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  // A fresh anonymous mapping already reads zero; clearing it again would
  // touch every byte of the 42 MB transport once more for nothing.
  return HostBuffer(static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  // Only the object still holding data_ unmaps it.
  other.data_ = nullptr;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<void> Device::attach_buffer(std::uint32_t index, void* address, std::size_t size) const {
  // The kernel request carries the size as 32 bits, so anything larger is refused before the
  // narrowing cast below.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  // The buffer index, its size and its address as an integer make up the request.
  AttachBufferData data{index, static_cast<std::uint32_t>(size), reinterpret_cast<uintptr_t>(address)};
  return ioctl_pointer(request::attach_host_buffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const {
  // The ioctl result is dropped; detaching runs from destructors, which have no way to report it.
  port_.port->ioctl(port_.port->context, handle_, request::detach_host_buffer, index);
}

Result<void> Device::detach_all_buffers() const {
  // Sent with argument 0; unlike detach_buffer, its error comes back to the caller.
  return ioctl_value(request::detach_all_host_buffers, 0, "detach all host buffers");
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index,
                                                  void* address, std::size_t size) {
  // Attaches first, so a BufferAttachment exists only for a buffer the device accepted; its
  // destructor detaches that index.
  if (auto attached = device.attach_buffer(index, address, size); !attached) {
    return std::unexpected(attached.error());
  }
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(other.device_), index_(other.index_) {
  other.device_ = nullptr;
}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) device_->detach_buffer(index_);
}

}  // namespace qor_driver
