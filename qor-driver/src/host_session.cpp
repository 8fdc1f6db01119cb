// The host exchange session. Host and tiles take turns through the host call
// handshake register: the host writes 1 only after reading 0, and the device
// sets it back to 0 once the tiles have taken the phase. Everything the device
// reads (inputs, poison, command word) is written before a full fence, and the
// outputs are read after another.
#include <qor/driver/host_session.hpp>

#include "out_of_memory.hpp"
#include "put_u32.hpp"

#include <qor/driver/timeouts.hpp>
#include <qor/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace qor_driver {
namespace {

// Filled into every output slice before a call, so output bytes the device leaves unwritten come
// back as 0xA5 rather than a previous call's data.
constexpr std::uint8_t output_poison = 0xA5;

// __builtin_add_overflow reports true on overflow, so this is true only when a + b fits in 64
// bits.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// The largest file_offset + size over the slices (0 without slices).
Result<std::uint64_t> extent(const std::vector<qor_package::HostSlice>& slices) {
  std::uint64_t largest = 0;
  for (const auto& slice : slices) {
    std::uint64_t end = 0;
    // Slices {offset 0, size 16} and {offset 32, size 8} give 40: gaps count toward the extent,
    // overlaps add nothing.
    if (!checked_add(slice.file_offset, slice.size, end)) {
      return std::unexpected(DriverError::invalid("host slice file range overflow"));
    }
    largest = std::max(largest, end);
  }
  return largest;
}

Result<void> wait_handshake(const Device& device) {
  // Waits for the register to read 0, meaning the device has taken the host's previous write of 1.
  return device.wait_mark(reg::host_call_handshake, 0, timeouts::host_call_handshake);
}

}  // namespace

Result<HostSession> HostSession::create(const Device& device, qor_package::HostExchange protocol) {
  return detail::out_of_memory_as_error("create host session", [&] { return lay_out(device, std::move(protocol)); });
}

Result<HostSession> HostSession::lay_out(const Device& device, qor_package::HostExchange protocol) {
  // Pages are laid out one after another in protocol order, each offset rounded up to the host
  // page size, in one arena allocated at the end.
  const long system_page = ::sysconf(_SC_PAGESIZE);
  // The rounding below masks with alignment - 1, which needs a power of two: 4096 & 4095 is 0,
  // while 3000 is refused.
  if (system_page <= 0 || (system_page & (system_page - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::uint64_t>(system_page);
  std::unordered_map<std::uint32_t, HostPageRange> pages;
  std::uint64_t cursor = 0;
  for (const auto& page : protocol.pages) {
    std::uint64_t rounded = 0;
    std::uint64_t end = 0;
    // With a 4096-byte page and cursor 5000: 5000 + 4095 = 9095, masked to 8192, and a page of 100
    // bytes then ends at 8292.
    if (!checked_add(cursor, alignment - 1, rounded) || !checked_add(rounded & ~(alignment - 1), page.size, end) ||
        end > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    const std::uint64_t offset = rounded & ~(alignment - 1);
    // A later page with the same index replaces the entry; its space stays.
    pages[page.index] = HostPageRange{static_cast<std::size_t>(offset), static_cast<std::size_t>(page.size)};
    cursor = end;
  }
  // With no pages the cursor stays 0, and the zero-length mapping fails in HostBuffer::create.
  auto storage = HostBuffer::create(static_cast<std::size_t>(cursor));
  if (!storage) return std::unexpected(storage.error());
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::move(other.attached_pages_)) {
  // The moved-from session keeps no device and no page list, so its destructor detaches nothing.
  other.device_ = nullptr;
  other.attached_pages_.clear();
}

HostSession::~HostSession() {
  if (device_ == nullptr) return;
  // Detaches in reverse of attach order.
  for (auto page = attached_pages_.rbegin(); page != attached_pages_.rend(); ++page) device_->detach_buffer(*page);
}

Result<void> HostSession::start() {
  return detail::out_of_memory_as_error("start host session", [&] { return handshake_and_attach(); });
}

Result<void> HostSession::handshake_and_attach() {
  const Device& device = *device_;
  QOR_LOG_INFO("qor_driver", "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  // Pages are attached only after the first handshake reads 0, and the host's 1 is written only
  // once all of them are attached.
  if (auto r = device.write_config(reg::attach_enable, reg::attach_enable_value); !r) return r;
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = wait_handshake(device); !r) return r;
  if (auto r = attach(); !r) return r;
  if (auto r = device.write_config(reg::host_call_handshake, 1); !r) return r;
  if (auto r = wait_handshake(device); !r) return r;
  QOR_LOG_INFO("qor_driver", "host exchange session started");
  return {};
}

Result<void> HostSession::attach() {
  const Device& device = *device_;
  QOR_LOG_INFO("qor_driver", "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  // Reserved first: once a page is attached, recording it cannot fail, so
  // the drop always detaches every page attached.
  attached_pages_.reserve(protocol_.attach_order.size());
  // Clears whatever buffers the handle still has attached before this session's pages go on.
  if (auto r = device.detach_all_buffers(); !r) return r;
  std::span<std::uint8_t> arena = storage_.bytes_mut();
  for (std::uint32_t index : protocol_.attach_order) {
    auto page = pages_.find(index);
    // Pages attached before this one stay in attached_pages_ and are detached by the destructor.
    if (page == pages_.end()) return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    // Attach enable is written again before every page, as in handshake_and_attach.
    if (auto r = device.write_config(reg::attach_enable, reg::attach_enable_value); !r) return r;
    if (auto r = device.attach_buffer(index, arena.data() + page->second.offset, page->second.size); !r) {
      // After a failed attach, the pages already attached are detached in reverse and forgotten,
      // so the destructor does not detach them a second time.
      for (auto attached = attached_pages_.rbegin(); attached != attached_pages_.rend(); ++attached) {
        device.detach_buffer(*attached);
      }
      attached_pages_.clear();
      return r;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  return detail::out_of_memory_as_error("invoke host call", [&]() -> Result<std::vector<std::uint8_t>> {
    // The list is full only after a complete attach; before start, or after a failed attach, the
    // call is refused.
    if (attached_pages_.size() != protocol_.attach_order.size()) {
      return std::unexpected(DriverError::invalid("host session not attached"));
    }
    auto call = prepare(name, input);
    if (!call) return std::unexpected(call.error());
    // prepare writes the arena and the command word; drive then runs the phases and reads the
    // outputs.
    return drive(*call);
  });
}

Result<std::span<std::uint8_t>> HostSession::page_bytes(std::uint32_t page, std::uint64_t page_offset,
                                                        std::uint64_t size, const char* missing) {
  auto found = pages_.find(page);
  if (found == pages_.end()) return std::unexpected(DriverError::invalid(missing));
  // Validated packages keep every slice inside its page; a protocol that did
  // not pass validation must still not reach outside the arena.
  std::uint64_t end = 0;
  // In a 4096-byte page, offset 4090 with size 8 ends at 4098 and is refused; the sum is checked
  // for overflow first.
  if (!checked_add(page_offset, size, end) || end > found->second.size) {
    return std::unexpected(DriverError::invalid(fmt::format("host slice exceeds page {}", page)));
  }
  return storage_.bytes_mut().subspan(found->second.offset + page_offset, size);
}

Result<qor_package::HostCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  // Calls are found by name; with duplicate names the first in protocol order is used.
  auto found = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                            [&](const qor_package::HostCall& call) { return call.name == name; });
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  // A copy, so the call handed to drive does not refer into protocol_.
  qor_package::HostCall call = *found;
  // The output extent is checked before the input is copied, so a refused call leaves the arena
  // untouched.
  if (auto r = check_output_extent(call); !r) return std::unexpected(r.error());
  if (auto r = copy_input(call, input); !r) return std::unexpected(r.error());
  if (auto r = poison_output(call); !r) return std::unexpected(r.error());
  auto command = page_bytes(protocol_.command_page, protocol_.command_offset, 4, "missing command page");
  if (!command) return std::unexpected(command.error());
  // The command word goes in after inputs and poison, and the fence below orders all these stores
  // before the handshake write in drive.
  detail::put_u32(command->data(), call.command);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return call;
}

Result<void> HostSession::copy_input(const qor_package::HostCall& call, std::span<const std::uint8_t> input) {
  auto expected = extent(call.inputs);
  if (!expected) return std::unexpected(expected.error());
  // The input must match the extent exactly: input slices at {0, 16} and {32, 8} need 40 bytes,
  // bytes 16 to 31 being ignored.
  if (input.size() != *expected) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *expected)));
  }
  for (const auto& slice : call.inputs) {
    auto target = page_bytes(slice.page, slice.page_offset, slice.size, "missing input page");
    if (!target) return std::unexpected(target.error());
    // In range because file_offset + size is at most the extent, which equals input.size().
    std::memcpy(target->data(), input.data() + slice.file_offset, slice.size);
  }
  return {};
}

// Output slices may leave gaps, which read 0, so the output is as long as
// its furthest slice end. A package's output mirrors the host pages it is
// copied from, so it never needs more bytes than the arena holds; a longer
// one names bytes no session could fill, and is refused before the call
// writes anything rather than allocated after its phases.
Result<void> HostSession::check_output_extent(const qor_package::HostCall& call) {
  auto size = extent(call.outputs);
  if (!size) return std::unexpected(size.error());
  // The total of all laid-out pages, alignment gaps included.
  const std::size_t arena = storage_.bytes_mut().size();
  if (*size > arena) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call {} output of {} bytes exceeds the host page arena of {} bytes", call.name, *size, arena)));
  }
  return {};
}

Result<void> HostSession::poison_output(const qor_package::HostCall& call) {
  for (const auto& slice : call.outputs) {
    auto target = page_bytes(slice.page, slice.page_offset, slice.size, "missing output page");
    if (!target) return std::unexpected(target.error());
    std::fill(target->begin(), target->end(), output_poison);
  }
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::drive(const qor_package::HostCall& call) {
  const Device& device = *device_;
  QOR_LOG_INFO("qor_driver", "invoking host exchange call", {"call", call.name}, {"command", call.command},
               {"phases", call.phases});
  // Each phase waits for 0, writes 1 and waits for 0 again; a call with 0 phases goes straight to
  // the outputs.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = wait_handshake(device); !r) return std::unexpected(r.error());
    if (auto r = device.write_config(reg::host_call_handshake, 1); !r) return std::unexpected(r.error());
    if (auto r = wait_handshake(device); !r) {
      // Only the wait after the host's write is reported as a timeout naming the phase, counted
      // from 0, e.g. "phase 0/3".
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, r.error().message())));
    }
  }
  auto output = copy_output(call);
  if (!output) return output;
  QOR_LOG_INFO("qor_driver", "host exchange call completed", {"call", call.name}, {"output_bytes", output->size()});
  return output;
}

Result<std::vector<std::uint8_t>> HostSession::copy_output(const qor_package::HostCall& call) {
  auto size = extent(call.outputs);
  if (!size) return std::unexpected(size.error());
  // Starts zero-filled, so gaps between output slices read 0.
  std::vector<std::uint8_t> output(*size, 0);
  // The fence keeps the reads of the arena below after the handshake reads in drive.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const auto& slice : call.outputs) {
    auto source = page_bytes(slice.page, slice.page_offset, slice.size, "missing output page");
    if (!source) return std::unexpected(source.error());
    // Slices are copied in order, so where two overlap the later one's bytes stay.
    std::memcpy(output.data() + slice.file_offset, source->data(), source->size());
  }
  return output;
}

}  // namespace qor_driver
