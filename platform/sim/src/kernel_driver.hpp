// The simulated kernel driver: handles to the one device, the window mapping
// per handle, and the ioctl requests, decoded by their full number (the _IOC
// size and direction bits do not describe the arguments). Per handle the
// requests follow the host's order: attach (#1), set ID (#2), then the
// initialisation sequence #3 to #8, which may run again once complete; host
// buffers (#9 to #11) need a completed sequence. Every refusal is one line on
// standard error and a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qor_sim {

class Device;
class Diagnostics;

class KernelDriver {
public:
    KernelDriver(Device& device, Diagnostics& diagnostics) : device_(device), diagnostics_(diagnostics) {}

    // Each returns 0 (open: a handle >= 1) or -errno.
    int open(const char* path, int flags);
    int close(int handle);
    int map_window(int handle, std::size_t length);
    int unmap_window(int handle);
    int ioctl(int handle, std::uint64_t request, std::uintptr_t argument);

    // Window access is through a known, mapped handle at a 4-aligned offset
    // inside the window; otherwise a line and false (a read then gives
    // 0xFFFFFFFF, a write is dropped).
    bool window_access(int handle, std::uint32_t offset, const char* access);

private:
    struct Handle {
        bool mapped = false;
        bool attached = false;      // #1 taken
        bool initialised = false;   // the sequence #3 to #8 completed at least once
        unsigned expected_step = 2; // the next step of #2 to #8 this handle may issue
    };

    int refuse(const std::string& subject, int error, const std::string& reason);
    int mailbox(std::uintptr_t argument, const std::string& subject);
    int set_secondary_id(std::uintptr_t argument, const std::string& subject);
    int attach_buffer(int handle, std::uintptr_t argument, const std::string& subject);

    Device& device_;
    Diagnostics& diagnostics_;
    std::map<int, Handle> handles_;
    int next_handle_ = 1;
};

}  // namespace qor_sim
