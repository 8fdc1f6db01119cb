// The packager walks the output slices in order through three checks, each
// over every slice before the next begins:
//   1. mirroring them into host memory after the input buffer, where a short
//      packet cannot start at host offset 2^29 or later and no offset may
//      leave 32 bits;
//   2. sizing their transfer programs, whose sends cannot name a tile
//      address of 1 MiB or more;
//   3. placing one packet per transfer in the host exchange window.
// Everything else up to the packet placement (the graph, the input buffer's
// mirror, staging and transfer plans) depends on the buffer's full extent
// only, which the stand-in keeps; the transfer count stays far below its
// limit. So once the sizes prove a slice fails a check, the first failing
// slice lies at or before it and the head through it fails as the whole
// does; the checks before see the head pass where the whole does.
//
// The mirror cuts each slice at host page boundaries and every piece into
// packets, whose failures name neither offset nor slice. Slices lie end to
// end in host and tile memory, so the slices wholly below the mirror's limit
// can go out as one slice over the same bytes: its packets all start below
// the limit and end before 2^32, so it passes as they do, and the slices
// after it are the real ones at their real offsets.
#include <qor/host_e2e/refusal_slices.hpp>

#include <qor/runtime/tile_memory_map.hpp>

#include <algorithm>
#include <optional>

namespace qor_host_e2e {
namespace {

using u64 = std::uint64_t;

// The output slices' host memory starts after the input buffer, which starts
// at 64, on the next 64-byte boundary.
constexpr u64 host_mirror_start = 64;
constexpr u64 host_binding_alignment = 64;
// A short packet's host offset field holds offsets below 2^29; a long one's
// all 32-bit offsets, but a packet ending at 2^32 overflows the offset after
// it. Slices of whole multiples of 64 bytes from 64-aligned host offsets go
// out in long packets only; any other slice has a short one.
constexpr u64 short_packet_host_end = u64{1} << 29;
constexpr u64 last_long_packet_end = (u64{1} << 32) - 1;
// A send names word addresses below 2^18.
constexpr u64 send_address_end = 0x100000;
// A tile-to-host packet takes at least 16 bytes of the window on its tile
// past its XREQ bitmap (one data header and the closing read, two words
// each), so one more transfer than fit there is refused.
constexpr u64 smallest_packet_bytes = 16;
constexpr u64 packets_in_window =
    (qor_runtime::host_window_end - qor_runtime::runtime_host_data_base) / smallest_packet_bytes;

// The first slice starting at or past `end`, counted as the head through it,
// when the last slice does; nothing otherwise.
std::optional<u64> head_through_first_start_past(u64 first_start, u64 slice_bytes, u64 slices, u64 end) {
  if (first_start + (slices - 1) * slice_bytes < end) return std::nullopt;
  const u64 index = first_start >= end ? 0 : (end - first_start + slice_bytes - 1) / slice_bytes;
  return index + 1;
}

// The slices ending by the mirror's limit as one, then the real ones through
// the first the mirror refuses; nothing when it refuses none. The first slice
// past the limit is refused unless it is a short-packet slice across 2^29
// ending on a 64-byte boundary: 2^29 is a page boundary, so its pieces from
// there start on page boundaries and go out in long packets, but for a short
// one after the last 64-byte boundary. The slice after it is refused.
std::optional<DecidingSlices> mirror_refusal(u64 host_start, u64 slice_bytes, u64 slices) {
  const bool long_packets_only = slice_bytes % 64 == 0;
  const u64 limit = long_packets_only ? last_long_packet_end : short_packet_host_end;
  const u64 merged = host_start + slice_bytes > limit ? 0 : std::min(slices, (limit - host_start) / slice_bytes);
  u64 refused = merged;
  if (!long_packets_only) {
    const u64 start = host_start + merged * slice_bytes;
    if (start < short_packet_host_end && (start + slice_bytes) % 64 == 0) ++refused;
  }
  if (refused >= slices) return std::nullopt;
  return DecidingSlices{static_cast<std::uint32_t>(refused + 1), static_cast<std::uint32_t>(merged)};
}

}  // namespace

// Sizes the graph builder or the input mirror refuse never reach a slice:
// any slices do for them.
DecidingSlices slices_deciding_refusal(std::uint32_t address, std::uint32_t slice_bytes, std::uint32_t slices) {
  const u64 extent = u64{slice_bytes} * slices;
  const u64 host_start =
      (host_mirror_start + extent + host_binding_alignment - 1) / host_binding_alignment * host_binding_alignment;
  if (const auto refusal = mirror_refusal(host_start, slice_bytes, slices)) return *refusal;
  if (const auto head = head_through_first_start_past(address, slice_bytes, slices, send_address_end)) {
    return {static_cast<std::uint32_t>(*head)};
  }
  // A slice across the send limit may or may not be refused.
  if (address + extent > send_address_end) return {slices};
  return {static_cast<std::uint32_t>(std::min<u64>(slices, packets_in_window + 1))};
}

}  // namespace qor_host_e2e
