// The packager's own allocators and range predicates: exchange plans packed
// from the plan region base, the staging range for host inputs, and the
// packet words of every host transfer, all kept clear of the graph's
// allocations (whatever their lifetimes).
#pragma once

#include <qor/compiler/schedule.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/host_layout.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qor_runtime {

// A half-open range of tile addresses; empty when start == end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// Occupied ranges per physical tile; a tile without an entry has nothing
// occupied.
using OccupancyMap = std::unordered_map<std::uint16_t, std::vector<AddressRange>>;

// `alignment` is a power of two and value + alignment - 1 must fit 32 bits.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

// align_up, or the message error `overflow_message` when the rounded value
// does not fit 32 bits.
Result<std::uint32_t> checked_align_up(std::uint32_t value, std::uint32_t alignment, const std::string& overflow_message);

bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end, std::uint32_t right_start,
                    std::uint32_t right_end);

// An empty candidate is always free (the overlap formula alone would call an
// empty range inside an occupied one overlapping).
bool range_is_free(const OccupancyMap& occupied, std::uint16_t physical_tile, AddressRange candidate);

struct PackedAddresses {
  std::vector<std::uint32_t> addresses;
  // End of the last placed size, not aligned; the base when there are none.
  std::uint32_t end = 0;
};

// Each size at the cursor aligned up, back to back from `base`.
Result<PackedAddresses> packed_addresses(std::uint32_t base, std::span<const std::size_t> sizes,
                                         std::uint32_t alignment);

// The start of a `size`-byte range in [0x50180, 0x54000), on a 32-byte step,
// free of the schedule's allocations on every listed tile and of every
// reserved range.
Result<std::uint32_t> allocate_low_runtime_range(const qor_compiler::Schedule& schedule, std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved);

// One packet address per transfer, in order: the XREQ bitmap at the address
// on the transfer's XREQ owner and the target's packet words 8 bytes further
// on the target (from the address itself when the target is its own owner).
// Packets stay clear of the graph's allocations, of earlier packets and of
// every host input's landing range.
Result<std::vector<std::uint32_t>> allocate_host_packet_addresses(const qor_compiler::Schedule& schedule,
                                                                  std::span<const StaticHostTransfer> transfers,
                                                                  std::span<const std::size_t> sizes);

}  // namespace qor_runtime
