// The one global barrier all started tiles share. A tile's n-th arrival
// belongs to generation n; a generation is complete once every started tile
// has arrived at it, and generations are released strictly in order. Only
// the oldest unreleased generation and the one after it can hold arrivals.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace qor_sim {

enum class BarrierKind : std::uint8_t { follow, exchange, host };

struct Generation {
    std::uint32_t arrivals = 0;
    // Non-FOLLOW arrivals in arrival order: they decide the generation's kind.
    std::vector<std::pair<std::uint16_t, BarrierKind>> leaders;
    // Tiles that wait for the release (sync words; sans 1 does not wait).
    std::vector<std::uint16_t> waiting;
    bool host_exit = false;  // a host operation ended with this arrival
    bool checked = false;    // kind and host-phase checks done at completion
    BarrierKind kind = BarrierKind::follow;
};

class GlobalBarrier {
public:
    void reset(std::uint32_t members) {
        members_ = members;
        released_ = 0;
        pending_.clear();
    }

    std::uint64_t oldest_unreleased() const { return released_ + 1; }
    Generation& at(std::uint64_t generation) { return pending_[generation]; }
    const Generation* find(std::uint64_t generation) const {
        auto found = pending_.find(generation);
        return found == pending_.end() ? nullptr : &found->second;
    }
    bool complete(std::uint64_t generation) const {
        const Generation* g = find(generation);
        return g != nullptr && g->arrivals == members_;
    }
    // Drops the oldest unreleased generation and returns it.
    Generation release_oldest() {
        Generation released = std::move(pending_[released_ + 1]);
        pending_.erase(released_ + 1);
        ++released_;
        return released;
    }

private:
    std::uint32_t members_ = 0;
    std::uint64_t released_ = 0;
    std::map<std::uint64_t, Generation> pending_;
};

}  // namespace qor_sim
