// Host memory mirrors each binding's file layout: one host cursor from byte
// 64 serves the inputs and then the outputs, every binding starts on a
// 64-byte boundary, and each slice is cut at host page boundaries into
// transfers. The page-bounded host slices of every transfer make up the one
// host call "graph".
#include <qor/runtime/host_layout.hpp>

#include "checked_arithmetic.hpp"
#include "try.hpp"

#include <qor/exchange/host_packets.hpp>
#include <qor/runtime/memory_allocation.hpp>
#include <qor/runtime/tile_memory_map.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace qor_runtime {
namespace {

// The host cursor starts here, so host bytes 0 to 63 never belong to any binding.
constexpr std::uint32_t first_host_offset = 64;
constexpr std::uint32_t binding_alignment = 64;
constexpr std::uint32_t startup_mark = 23;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The largest slice end of a binding, 0 without slices.
Result<std::uint64_t> binding_size(const qor_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    if (slice.file_offset > u64_max - slice.size) return runtime_error("host binding size overflow");
    size = std::max(size, slice.file_offset + slice.size);
  }
  return size;
}

// Page-bounded host slices covering [host_offset, host_offset + size).
Result<void> append_host_slices(std::vector<qor_package::HostSlice>& slices, std::uint32_t host_offset,
                                std::uint64_t file_offset, std::uint64_t size) {
  while (size != 0) {
    // Takes the bytes left before the next page boundary: with 4096-byte pages, offset 4090 and
    // size 20 give a 6-byte slice at page 0 offset 4090, then 14 bytes at page 1 offset 0.
    const std::uint64_t count = std::min<std::uint64_t>(size, host_page_size - (host_offset & (host_page_size - 1)));
    slices.push_back({host_offset >> 12, host_offset & (host_page_size - 1), file_offset, count});
    QOR_ASSIGN_OR_RETURN(const std::uint32_t count32, to_u32(count));
    QOR_ASSIGN_OR_RETURN(host_offset, checked_add(host_offset, count32, "host page offset overflow"));
    if (file_offset > u64_max - count) return runtime_error("host file offset overflow");
    file_offset += count;
    size -= count;
  }
  return {};
}

// Each binding starts at the cursor rounded up to 64, each slice sits at that base plus its file
// offset, and each slice is cut at page boundaries into transfers with one call apiece, named by
// the transfer's index in its own direction's list, so output names count again from 0.
Result<void> append_host_bindings(const std::vector<qor_package::Binding>& bindings, HostDirection direction,
                                  std::uint32_t& host_cursor, std::uint64_t& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<qor_package::HostCall>& calls) {
  for (const auto& binding : bindings) {
    QOR_ASSIGN_OR_RETURN(const std::uint32_t host_base,
                         checked_align_up(host_cursor, binding_alignment, "host binding offset overflow"));
    const std::uint64_t file_base = file_cursor;
    for (const auto& slice : binding.slices) {
      QOR_ASSIGN_OR_RETURN(const std::uint32_t slice_offset, to_u32(slice.file_offset));
      QOR_ASSIGN_OR_RETURN(std::uint32_t host_offset,
                           checked_add(host_base, slice_offset, "host binding offset overflow"));
      if (file_base > u64_max - slice.file_offset) return runtime_error("host transfer file range overflow");
      std::uint64_t file_offset = file_base + slice.file_offset;
      std::uint32_t tile_address = slice.tile_address;
      QOR_ASSIGN_OR_RETURN(const std::uint32_t size, to_u32(slice.size));

      for (std::uint32_t remaining = size; remaining != 0;) {
        const std::uint32_t bytes = std::min(remaining, host_page_size - (host_offset & (host_page_size - 1)));
        // Converted per transfer: an empty slice makes none, whatever its tile.
        QOR_ASSIGN_OR_RETURN(const std::uint16_t physical_tile, to_u16(slice.tile));
        if (direction == HostDirection::ToHost) {
          // Only tile-to-host transfers are checked here; host-to-tile ones are checked later,
          // once staging may have moved their tile address.
          QOR_RETURN_IF_ERROR(qor_exchange::plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
        }
        qor_package::HostCall call;
        call.name = fmt::format("{}-{}", direction == HostDirection::ToTile ? "host-input" : "host-output",
                                transfers.size());
        auto& call_slices = direction == HostDirection::ToTile ? call.inputs : call.outputs;
        QOR_RETURN_IF_ERROR(append_host_slices(call_slices, host_offset, file_offset, bytes));
        // No copy destination yet; stage_high_inputs sets one for inputs that end above the host
        // window.
        transfers.push_back({direction, physical_tile, tile_address, host_offset, bytes, std::nullopt});
        calls.push_back(std::move(call));

        QOR_ASSIGN_OR_RETURN(host_offset, checked_add(host_offset, bytes, "host transfer offset overflow"));
        QOR_ASSIGN_OR_RETURN(tile_address, checked_add(tile_address, bytes, "host transfer tile range overflow"));
        if (file_offset > u64_max - bytes) return runtime_error("host transfer file range overflow");
        file_offset += bytes;
        remaining -= bytes;
      }
    }
    // The cursor moves on by the binding's largest slice end, not by the sum of its slices: cursor
    // 64 plus size 100 gives 164, and the next binding starts at 192.
    QOR_ASSIGN_OR_RETURN(const std::uint64_t size, binding_size(binding));
    if (size > std::numeric_limits<std::uint32_t>::max() - host_base) {
      return std::unexpected(RuntimeError::integer_conversion());
    }
    host_cursor = host_base + static_cast<std::uint32_t>(size);
    if (file_cursor > u64_max - size) return runtime_error("host binding file range overflow");
    file_cursor += size;
  }
  return {};
}

// Inputs whose tile range would end above the host exchange window land in
// one staging range shared by all of them, free on every tile concerned.
Result<void> stage_high_inputs(const qor_compiler::Schedule& schedule, std::vector<StaticHostTransfer>& inputs) {
  // Summed in 64 bits so an address near the top cannot wrap; an input ending exactly at 0x54000
  // is not staged.
  const auto needs_staging = [](const StaticHostTransfer& transfer) {
    return std::uint64_t{transfer.tile_address} + transfer.bytes > host_window_end;
  };
  std::uint32_t staging_size = 0;
  std::set<std::uint16_t> staging_tiles;
  for (const auto& input : inputs) {
    if (!needs_staging(input)) continue;
    // All staged inputs share one start, so the range must hold the largest of them; each is
    // copied out after its own phase before the next one lands.
    staging_size = std::max(staging_size, input.bytes);
    staging_tiles.insert(input.physical_tile);
  }
  // Inputs landing directly on a staging tile keep the range off their bytes
  // also where no graph allocation covers them; staged data arriving there
  // would overwrite them.
  std::vector<AddressRange> landing;
  for (const auto& input : inputs) {
    if (!needs_staging(input) && staging_tiles.contains(input.physical_tile)) {
      // Only direct inputs on tiles that also receive staged data are reserved, as only there
      // could the shared range overwrite them.
      landing.push_back({input.tile_address, input.tile_address + input.bytes});
    }
  }
  std::optional<std::uint32_t> staging_start;
  // A size of 0 means no input needs staging, since the splitting loop never makes a zero-byte
  // transfer, so nothing is allocated.
  if (staging_size != 0) {
    QOR_ASSIGN_OR_RETURN(staging_start, allocate_low_runtime_range(schedule, staging_size, staging_tiles, landing));
  }
  for (auto& input : inputs) {
    if (!needs_staging(input)) continue;
    if (!staging_start) return runtime_error("missing host staging allocation");
    // The original address is kept as the copy destination, and the transfer itself now lands in
    // the staging range.
    input.copy_destination = input.tile_address;
    input.tile_address = *staging_start;
  }
  return {};
}

// Folds every transfer's slices, inputs then outputs in call order, into the single call "graph"
// with command 0.
qor_package::HostExchange protocol_for(std::vector<qor_package::HostCall> calls, std::uint32_t phases,
                                       std::uint32_t host_cursor) {
  qor_package::HostCall graph_call;
  graph_call.name = "graph";
  graph_call.command = 0;
  graph_call.phases = phases;
  for (auto& call : calls) {
    for (auto& slice : call.inputs) graph_call.inputs.push_back(slice);
    for (auto& slice : call.outputs) graph_call.outputs.push_back(slice);
  }

  // At least one data page is counted even when little host data is used: a cursor of 5000 with
  // 4096-byte pages gives 2 data pages, so the command page is page 2, pages 0 to 2 are listed,
  // and the attach order is 2, 0, 1.
  const std::uint64_t data_bytes = std::max<std::uint64_t>(host_cursor, host_page_size);
  const auto data_pages = static_cast<std::uint32_t>((data_bytes + host_page_size - 1) / host_page_size);
  qor_package::HostExchange protocol;
  protocol.startup_mark = startup_mark;
  protocol.command_page = data_pages;
  protocol.command_offset = 0;
  for (std::uint32_t page = 0; page <= data_pages; ++page) protocol.pages.push_back({page, host_page_size});
  protocol.attach_order.push_back(data_pages);
  for (std::uint32_t page = 0; page < data_pages; ++page) protocol.attach_order.push_back(page);
  protocol.calls.push_back(std::move(graph_call));
  return protocol;
}

}  // namespace

// A graph with no host bindings returns the default layout at once, with no protocol built.
Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph) {
  StaticHostLayout layout;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return layout;

  // One host cursor serves inputs and then outputs; file offsets count per
  // direction.
  std::uint32_t host_cursor = first_host_offset;
  std::uint64_t input_file_cursor = 0;
  std::uint64_t output_file_cursor = 0;
  std::vector<qor_package::HostCall> calls;
  QOR_RETURN_IF_ERROR(append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor, input_file_cursor,
                                           layout.inputs, calls));
  QOR_RETURN_IF_ERROR(append_host_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor,
                                           output_file_cursor, layout.outputs, calls));
  // Staging must come before the host-to-tile checks so that each input is checked at the address
  // it actually lands on.
  QOR_RETURN_IF_ERROR(stage_high_inputs(graph.schedule, layout.inputs));
  for (const auto& input : layout.inputs) {
    QOR_RETURN_IF_ERROR(
        qor_exchange::plan_host_to_tile(input.physical_tile, input.tile_address, input.host_offset, input.bytes));
  }

  QOR_ASSIGN_OR_RETURN(const std::uint32_t transfer_count, to_u32(layout.inputs.size() + layout.outputs.size()));
  // Zero transfers, which happens when every slice is empty, is refused; the upper cap keeps 2 *
  // count - 1 within 32 bits.
  if (transfer_count == 0 || transfer_count > (std::numeric_limits<std::uint32_t>::max() >> 1)) {
    return runtime_error("host phase count overflow");
  }
  // Three transfers give 5 phases.
  layout.protocol = protocol_for(std::move(calls), 2 * transfer_count - 1, host_cursor);
  return layout;
}

}  // namespace qor_runtime
