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
// only, which the head keeps; the transfer count stays far below its limit. So once the sizes prove a slice fails a check,
// the first failing slice lies at or before it and the head through it fails
// as the whole does; the checks before see the head pass where the whole does.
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
// all 32-bit offsets. Slices of whole multiples of 64 bytes from 64-aligned
// host offsets go out in long packets only; any other slice has a short one.
constexpr u64 short_packet_host_end = u64{1} << 29;
constexpr u64 host_offset_end = u64{1} << 32;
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

}  // namespace

// Sizes the graph builder or the input mirror refuse never reach a slice:
// any head does for them.
std::uint32_t slices_deciding_refusal(std::uint32_t address, std::uint32_t slice_bytes, std::uint32_t slices) {
  const u64 extent = u64{slice_bytes} * slices;
  const u64 host_start =
      (host_mirror_start + extent + host_binding_alignment - 1) / host_binding_alignment * host_binding_alignment;
  const u64 host_end = host_start + extent;

  // A slice starting at or past `mirror_end` fails the mirror; one across it
  // may, and then the sizes leave open which slice fails first.
  const bool long_packets_only = slice_bytes % 64 == 0;
  const u64 mirror_end = long_packets_only ? host_offset_end : short_packet_host_end;
  const bool every_slice_mirrored = long_packets_only ? host_end < mirror_end : host_end <= mirror_end;
  if (!every_slice_mirrored) {
    const auto head = head_through_first_start_past(host_start, slice_bytes, slices, mirror_end);
    return head ? static_cast<std::uint32_t>(*head) : slices;
  }
  if (const auto head = head_through_first_start_past(address, slice_bytes, slices, send_address_end)) {
    return static_cast<std::uint32_t>(*head);
  }
  // A slice across the send limit may or may not be refused.
  if (address + extent > send_address_end) return slices;
  return static_cast<std::uint32_t>(std::min<u64>(slices, packets_in_window + 1));
}

}  // namespace qor_host_e2e
