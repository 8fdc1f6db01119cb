// Host buffers attached to the device, by index. The kernel driver adds and
// drops them; the load path and the tile side reach host memory only through
// the attachments present at that moment, by pointer in the same process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qor_sim {

struct Attachment {
    std::uint8_t* address = nullptr;
    std::uint32_t size = 0;
    int handle = 0;  // the handle it was attached through; closing that handle drops it

    std::span<std::uint8_t> bytes() const { return {address, size}; }
};

// Whether every page of [address, address + length) is mapped in this
// process and, with `resident`, also present in memory (what pinning would
// guarantee). False for a null address, an empty or wrapping range.
bool host_memory_mapped(std::uintptr_t address, std::size_t length, bool resident);

class HostAttachments {
public:
    const Attachment* find(std::uint32_t index) const;

    // False when the index is already attached.
    bool attach(std::uint32_t index, Attachment attachment);
    // False when the index is not attached.
    bool detach(std::uint32_t index);
    // Drops every attachment made through the handle; the indices dropped.
    std::vector<std::uint32_t> detach_handle(int handle);
    void clear() { attachments_.clear(); }

private:
    std::map<std::uint32_t, Attachment> attachments_;
};

}  // namespace qor_sim
