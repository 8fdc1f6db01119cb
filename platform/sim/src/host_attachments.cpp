/*
 * Keeps the host buffers attached to the device in a map keyed by index, each remembering the
 * handle it came through. It also probes host address ranges with mincore before the driver reads
 * or attaches them.
 */
#include "host_attachments.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace qor_sim {

bool host_memory_mapped(std::uintptr_t address, std::size_t length, bool resident) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The second sum guards the rounding below, which adds up to a page minus one to the end and
    // must not wrap.
    if (address == 0 || length == 0 || address + length < address || address + length + page < address) return false;
    // Rounds out to whole pages: with 4096-byte pages, address 0x1010 and length 0x20 give 0x1000
    // to 0x2000, one page.
    std::uintptr_t start = address & ~(page - 1);
    std::uintptr_t end = (address + length + page - 1) & ~(page - 1);
    std::vector<unsigned char> pages((end - start) / page);
    // mincore fails with ENOMEM when any page of the range is unmapped.
    if (::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) return false;
    if (!resident) return true;
    for (unsigned char state : pages) {
        // Bit 0 of each mincore byte marks a resident page.
        if (!(state & 1)) return false;
    }
    return true;
}

const Attachment* HostAttachments::find(std::uint32_t index) const {
    auto found = attachments_.find(index);
    return found == attachments_.end() ? nullptr : &found->second;
}

bool HostAttachments::attach(std::uint32_t index, Attachment attachment) {
    return attachments_.emplace(index, attachment).second;
}

bool HostAttachments::detach(std::uint32_t index) {
    return attachments_.erase(index) == 1;
}

std::vector<std::uint32_t> HostAttachments::detach_handle(int handle) {
    std::vector<std::uint32_t> dropped;
    // Map order makes the returned indices ascending, the order close names them in.
    for (const auto& [index, attachment] : attachments_) {
        if (attachment.handle == handle) dropped.push_back(index);
    }
    std::erase_if(attachments_, [handle](const auto& entry) { return entry.second.handle == handle; });
    return dropped;
}

}  // namespace qor_sim
