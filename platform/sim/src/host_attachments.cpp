#include "host_attachments.hpp"

namespace qor_sim {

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

void HostAttachments::detach_handle(int handle) {
    std::erase_if(attachments_, [handle](const auto& entry) { return entry.second.handle == handle; });
}

}  // namespace qor_sim
