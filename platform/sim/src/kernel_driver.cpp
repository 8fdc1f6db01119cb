/*
 * Emulates the device driver's file interface inside the process. Handles from open carry mapped,
 * attached, initialised and expected_step state, and ioctl turns a request number into its step
 * through one table. Step 1 attaches the handle. Steps up to 8 must arrive in the order
 * expected_step names, with steps 3 to 8 repeating as a cycle. Host buffer steps 9 to 11 need a
 * completed cycle that has not been restarted. Each refusal writes one qor-sim line and returns a
 * negative errno.
 */
#include "kernel_driver.hpp"

#include "device.hpp"
#include "diagnostics.hpp"
#include "register_map.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qor_sim {
namespace {

struct Request {
    std::uint64_t number;
    unsigned step;  // the request's number in the host's table, 1 to 11
    const char* name;
};

// Each row's step equals its position plus one; ioctl relies on that to name the expected request
// through requests[expected_step - 1].
constexpr std::array<Request, 11> requests{{
    {0xC008ED0A, 1, "attach QOR"},
    {0xC008ED0E, 2, "set QOR ID"},
    {0xED22, 3, "stop monitoring"},
    {0xC008ED1F, 4, "ICU mailbox transaction"},
    {0xED23, 5, "start monitoring"},
    {0xED24, 6, "accumulate errors"},
    {0x4004ED2D, 7, "notify reset"},
    {0x4008ED2F, 8, "set secondary QOR ID"},
    {0xC008ED0B, 9, "attach host buffer"},
    {0xC008ED0C, 10, "detach host buffer"},
    {0xED12, 11, "detach all host buffers"},
}};

// Steps 3 to 8 form the repeating initialisation cycle; 9 to 11 are the host buffer requests.
constexpr unsigned first_sequence_step = 3;
constexpr unsigned last_sequence_step = 8;
constexpr unsigned attach_step = 9;
constexpr unsigned detach_step = 10;
constexpr unsigned detach_all_step = 11;

// The ICU reset request and its response.
constexpr std::array<std::uint32_t, 5> icu_reset{0x4078020E, 0, 0, 0, 0};

const Request* find_request(std::uint64_t number) {
    for (const Request& request : requests) {
        if (request.number == number) return &request;
    }
    return nullptr;
}

// Only errors passed through refuse need a name here; the injected ENOMEM is returned directly and
// never reaches it.
const char* errno_name(int error) {
    switch (error) {
    case EACCES: return "EACCES";
    case EBADF: return "EBADF";
    case EBADFD: return "EBADFD";
    case EBUSY: return "EBUSY";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case ENOENT: return "ENOENT";
    case ENOTTY: return "ENOTTY";
    case EPROTO: return "EPROTO";
    default: return "errno";
    }
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::string argument_text(std::uintptr_t argument) { return "argument " + hex(argument) + ", expected 0"; }

}  // namespace

// Returns the negated error so that every caller can return refuse(...) as its own result.
int KernelDriver::refuse(const std::string& subject, int error, const std::string& reason) {
    diagnostics_.refuse(subject, std::string(errno_name(error)) + ": " + reason);
    return -error;
}

int KernelDriver::open(const char* path, int flags) {
    if (!path || *path == '\0') return refuse("open", ENOENT, "empty device path");
    // O_ACCMODE isolates the access mode, so other flags such as O_CLOEXEC pass.
    if ((flags & O_ACCMODE) != O_RDWR) return refuse("open " + std::string(path), EACCES, "O_RDWR required");
    // Handles only count up, so a closed handle's number is not handed out again.
    int handle = next_handle_++;
    handles_.emplace(handle, Handle{});
    return handle;
}

// A host releases its buffers before it closes the device; what it left
// attached is dropped here and named, since a real host would have leaked
// pinned memory until then.
int KernelDriver::close(int handle) {
    // The handle is dropped before its attachments; a close that leaves attachments still returns
    // 0 and only writes the line naming them.
    if (handles_.erase(handle) == 0) return refuse("close", EBADF, "unknown handle " + std::to_string(handle));
    std::vector<std::uint32_t> left = device_.attachments().detach_handle(handle);
    std::string subject = "close " + std::to_string(handle);
    if (left.empty()) {
        diagnostics_.trace("dev", subject + ": no attachment left");
        return 0;
    }
    std::string indices;
    for (std::uint32_t index : left) indices += (indices.empty() ? "" : ", ") + std::to_string(index);
    diagnostics_.refuse(subject, "attachments " + indices + " still attached; dropped");
    return 0;
}

int KernelDriver::map_window(int handle, std::size_t length) {
    auto found = handles_.find(handle);
    if (found == handles_.end()) return refuse("map_window", EBADF, "unknown handle " + std::to_string(handle));
    if (length != window_bytes) {
        return refuse("map_window", EINVAL, "length " + hex(length) + ", expected " + hex(window_bytes));
    }
    // Only the flag changes here; it gates window_access, and a second map on one handle is
    // refused until unmap_window.
    if (found->second.mapped) return refuse("map_window", EBUSY, "the window is already mapped");
    found->second.mapped = true;
    return 0;
}

int KernelDriver::unmap_window(int handle) {
    auto found = handles_.find(handle);
    if (found == handles_.end()) return refuse("unmap_window", EBADF, "unknown handle " + std::to_string(handle));
    if (!found->second.mapped) return refuse("unmap_window", EINVAL, "the window is not mapped");
    found->second.mapped = false;
    return 0;
}

// Refusals here are lines only; the caller gets false and no errno.
bool KernelDriver::window_access(int handle, std::uint32_t offset, const char* access) {
    std::string subject = std::string(access) + " " + hex(offset);
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
        diagnostics_.refuse(subject, "unknown handle " + std::to_string(handle));
    } else if (!found->second.mapped) {
        diagnostics_.refuse(subject, "the window of handle " + std::to_string(handle) + " is not mapped");
    } else if (offset % 4 != 0 || offset > last_window_offset) {
        diagnostics_.refuse(subject, "not a 4-aligned offset up to 0x7fffc");
    } else {
        return true;
    }
    return false;
}

int KernelDriver::ioctl(int handle, std::uint64_t number, std::uintptr_t argument) {
    std::string subject = "ioctl " + hex(number);
    auto found = handles_.find(handle);
    if (found == handles_.end()) return refuse(subject, EBADF, "unknown handle " + std::to_string(handle));
    const Request* request = find_request(number);
    if (!request) return refuse(subject, ENOTTY, "unknown request");
    Handle& state = found->second;
    unsigned step = request->step;

    // Attach QOR works once per handle and only with a zero argument; every other request needs it
    // first.
    if (step == 1) {
        if (state.attached) return refuse(subject, EBUSY, "the handle is already attached");
        if (argument != 0) return refuse(subject, EINVAL, argument_text(argument));
        state.attached = true;
        return 0;
    }
    if (!state.attached) return refuse(subject, EBADFD, "request before attach QOR");

    if (step <= last_sequence_step) {
        // A refused step leaves expected_step unchanged, so the host can retry the same request;
        // out-of-order requests name the one expected.
        if (step != state.expected_step) {
            const Request& expected = requests[state.expected_step - 1];
            return refuse(subject, EPROTO, std::string("out of order, expected ") + hex(expected.number) + " (" +
                                               expected.name + ")");
        }
        int result = 0;
        if (step == 4) {
            result = mailbox(argument, subject);
        } else if (step == last_sequence_step) {
            result = set_secondary_id(argument, subject);
        } else if (argument != 0) {
            result = refuse(subject, EINVAL, argument_text(argument));
        }
        if (result != 0) return result;
        // The cycle wraps: 3 expects 4 and so on up to 8, which sets initialised and expects 3
        // again, so step 2 is never expected once a sequence step has passed.
        state.expected_step = step == last_sequence_step ? first_sequence_step : step + 1;
        if (step == last_sequence_step) state.initialised = true;
        return 0;
    }

    // Once a new cycle begins, expected_step is past 3 and host buffer requests are refused until
    // step 8 completes it, although initialised stays true.
    if (!state.initialised || state.expected_step != first_sequence_step) {
        return refuse(subject, EPROTO, "host buffers need a completed initialisation sequence");
    }
    switch (step) {
    case attach_step: return attach_buffer(handle, argument, subject);
    case detach_step:
        // The range check keeps a large argument from truncating onto a real index: 0x100000003
        // would otherwise detach index 3.
        if (argument > UINT32_MAX || !device_.attachments().detach(static_cast<std::uint32_t>(argument))) {
            return refuse(subject, ENOENT, "no attachment " + std::to_string(argument));
        }
        return 0;
    case detach_all_step:
        if (argument != 0) return refuse(subject, EINVAL, argument_text(argument));
        // Clears the attachments of every handle, not only this one.
        device_.attachments().clear();
        return 0;
    }
    return refuse(subject, ENOTTY, "unknown request");
}

// MailboxArgument {u64 request address, u64 response address}; the request
// must be the ICU reset, which resets the device (attachments survive).
int KernelDriver::mailbox(std::uintptr_t argument, const std::string& subject) {
    std::uint64_t addresses[2];
    // Each host address is probed before it is copied, so an unmapped record or message pointer
    // yields EFAULT instead of being read.
    if (!host_memory_mapped(argument, sizeof addresses, false)) return refuse(subject, EFAULT, "record not readable");
    std::memcpy(addresses, reinterpret_cast<const void*>(argument), sizeof addresses);
    if (addresses[0] == 0 || addresses[1] == 0) return refuse(subject, EINVAL, "null message address");
    constexpr std::size_t message_bytes = sizeof icu_reset;
    if (!host_memory_mapped(addresses[0], message_bytes, false) || !host_memory_mapped(addresses[1], message_bytes, false)) {
        return refuse(subject, EFAULT, "message not addressable");
    }
    std::array<std::uint32_t, 5> message;
    std::memcpy(message.data(), reinterpret_cast<const void*>(addresses[0]), message_bytes);
    // All five words must match; any other request is refused.
    if (message != icu_reset) {
        return refuse(subject, EINVAL, "request " + hex_word(message[0]) + " is not the ICU reset " +
                                           hex_word(icu_reset[0]) + ", 0, 0, 0, 0");
    }
    // The reset comes before the response is written; window, SRAM and loader start over while
    // attachments stay.
    device_.reset();
    std::memcpy(reinterpret_cast<void*>(addresses[1]), icu_reset.data(), message_bytes);
    return 0;
}

int KernelDriver::set_secondary_id(std::uintptr_t argument, const std::string& subject) {
    std::uint32_t id;
    if (!host_memory_mapped(argument, sizeof id, false)) return refuse(subject, EFAULT, "u32 not readable");
    std::memcpy(&id, reinterpret_cast<const void*>(argument), sizeof id);
    if (id != 0) return refuse(subject, EINVAL, "secondary ID " + hex(id) + ", expected 0");
    return 0;
}

// AttachBufferData {u32 index, u32 size, u64 address}.
int KernelDriver::attach_buffer(int handle, std::uintptr_t argument, const std::string& subject) {
    unsigned char record[16];
    if (!host_memory_mapped(argument, sizeof record, false)) return refuse(subject, EFAULT, "record not readable");
    std::memcpy(record, reinterpret_cast<const void*>(argument), sizeof record);
    std::uint32_t index, size;
    std::uint64_t address;
    // The fields are copied out at offsets 0, 4 and 8, so the record needs no particular
    // alignment.
    std::memcpy(&index, record, 4);
    std::memcpy(&size, record + 4, 4);
    std::memcpy(&address, record + 8, 8);
    std::string what = "index " + std::to_string(index) + ": ";
    if (size == 0 || address == 0) {
        return refuse(subject, EINVAL, what + "size " + hex(size) + " at address " + hex(address));
    }
    if (device_.attachments().find(index)) return refuse(subject, EBUSY, what + "already attached");
    // The buffer start must be page-aligned and every page mapped and resident; the size need not
    // be a page multiple.
    if (address % page_size() != 0 || !host_memory_mapped(address, size, true)) {
        return refuse(subject, EFAULT, what + hex(size) + " bytes at " + hex(address) +
                                           " are not page-aligned, mapped and resident");
    }
    // The injected fault acts only for index 0 while the loader runs, returning ENOMEM straight
    // after its own line and leaving 0x3044 set.
    if (index == 0 && device_.loader_state() == LoaderState::running &&
        device_.injected_fault() == InjectedFault::attach_refused) {
        diagnostics_.injected(InjectedFault::attach_refused,
                              "attach of host buffer index 0 (" + std::to_string(size) + " bytes) refused with ENOMEM");
        return -ENOMEM;
    }
    // The enable write is consumed only after every other check passes, so an attach refused
    // earlier leaves it for a retry.
    if (!device_.consume_attach_enable()) {
        return refuse(subject, EPROTO, "register 0x3044 reads " + hex(device_.attach_enable()) + ", expected " +
                                           hex(attach_enable_value));
    }
    // The find above showed the index free, so this attach cannot collide; the handle is stored so
    // that close can drop it.
    device_.attachments().attach(index, Attachment{reinterpret_cast<std::uint8_t*>(address), size, handle});
    return 0;
}

}  // namespace qor_sim
