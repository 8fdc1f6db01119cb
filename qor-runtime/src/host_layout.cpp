// Host memory mirrors each binding's file layout: one host cursor from byte
// 64 serves the inputs and then the outputs, every binding starts on a
// 64-byte boundary, and each slice is cut at host page boundaries into
// transfers. The page-bounded host slices of every transfer make up the one
// host call "graph".
#include <qor/runtime/host_layout.hpp>

#include "checked_arithmetic.hpp"

#include <qor/exchange/host_packets.hpp>
#include <qor/runtime/memory_allocation.hpp>
#include <qor/runtime/tile_memory_map.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace qor_runtime {
namespace {

constexpr std::uint32_t first_host_offset = 64;
constexpr std::uint32_t binding_alignment = 64;
constexpr std::uint32_t startup_mark = 23;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct Cursors {
  std::uint32_t host = first_host_offset;
  std::uint64_t input_file = 0;
  std::uint64_t output_file = 0;
};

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
    const std::uint64_t count = std::min<std::uint64_t>(size, host_page_size - (host_offset & (host_page_size - 1)));
    slices.push_back({host_offset >> 12, host_offset & (host_page_size - 1), file_offset, count});
    const auto count32 = to_u32(count);
    if (!count32) return std::unexpected(count32.error());
    const auto next_offset = checked_add(host_offset, *count32, "host page offset overflow");
    if (!next_offset) return std::unexpected(next_offset.error());
    host_offset = *next_offset;
    if (file_offset > u64_max - count) return runtime_error("host file offset overflow");
    file_offset += count;
    size -= count;
  }
  return {};
}

Result<void> append_host_bindings(const std::vector<qor_package::Binding>& bindings, HostDirection direction,
                                  std::uint32_t& host_cursor, std::uint64_t& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<qor_package::HostCall>& calls) {
  for (const auto& binding : bindings) {
    const auto host_base = checked_align_up(host_cursor, binding_alignment, "host binding offset overflow");
    if (!host_base) return std::unexpected(host_base.error());
    const std::uint64_t file_base = file_cursor;
    for (const auto& slice : binding.slices) {
      const auto slice_offset = to_u32(slice.file_offset);
      if (!slice_offset) return std::unexpected(slice_offset.error());
      auto host_offset = checked_add(*host_base, *slice_offset, "host binding offset overflow");
      if (!host_offset) return std::unexpected(host_offset.error());
      if (file_base > u64_max - slice.file_offset) return runtime_error("host transfer file range overflow");
      std::uint32_t tile_address = slice.tile_address;
      std::uint64_t file_offset = file_base + slice.file_offset;
      const auto size = to_u32(slice.size);
      if (!size) return std::unexpected(size.error());
      const auto physical_tile = to_u16(slice.tile);
      if (!physical_tile) return std::unexpected(physical_tile.error());

      for (std::uint32_t remaining = *size; remaining != 0;) {
        const std::uint32_t bytes =
            std::min(remaining, host_page_size - (*host_offset & (host_page_size - 1)));
        const StaticHostTransfer transfer{direction, *physical_tile, tile_address, *host_offset, bytes, std::nullopt};
        if (direction == HostDirection::ToHost) {
          const auto planned = qor_exchange::plan_tile_to_host(*physical_tile, tile_address, *host_offset, bytes);
          if (!planned) return std::unexpected(RuntimeError(planned.error()));
        }
        qor_package::HostCall call;
        call.name = fmt::format("{}-{}", direction == HostDirection::ToTile ? "host-input" : "host-output",
                                transfers.size());
        auto& call_slices = direction == HostDirection::ToTile ? call.inputs : call.outputs;
        if (auto appended = append_host_slices(call_slices, *host_offset, file_offset, bytes); !appended) {
          return std::unexpected(appended.error());
        }
        transfers.push_back(transfer);
        calls.push_back(std::move(call));

        const auto next_host = checked_add(*host_offset, bytes, "host transfer offset overflow");
        if (!next_host) return std::unexpected(next_host.error());
        const auto next_tile = checked_add(tile_address, bytes, "host transfer tile range overflow");
        if (!next_tile) return std::unexpected(next_tile.error());
        if (file_offset > u64_max - bytes) return runtime_error("host transfer file range overflow");
        host_offset = next_host;
        tile_address = *next_tile;
        file_offset += bytes;
        remaining -= bytes;
      }
    }
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    if (*size > std::numeric_limits<std::uint32_t>::max() - *host_base) {
      return std::unexpected(RuntimeError::integer_conversion());
    }
    host_cursor = *host_base + static_cast<std::uint32_t>(*size);
    if (file_cursor > u64_max - *size) return runtime_error("host binding file range overflow");
    file_cursor += *size;
  }
  return {};
}

// Inputs whose tile range would end above the host exchange window land in
// one staging range shared by all of them, free on every tile concerned.
Result<void> stage_high_inputs(const qor_compiler::Schedule& schedule, std::vector<StaticHostTransfer>& inputs) {
  const auto needs_staging = [](const StaticHostTransfer& transfer) {
    return std::uint64_t{transfer.tile_address} + transfer.bytes > host_window_end;
  };
  std::uint32_t staging_size = 0;
  std::set<std::uint16_t> staging_tiles;
  for (const auto& input : inputs) {
    if (!needs_staging(input)) continue;
    staging_size = std::max(staging_size, input.bytes);
    staging_tiles.insert(input.physical_tile);
  }
  std::optional<std::uint32_t> staging_start;
  if (staging_size != 0) {
    const auto start = allocate_low_runtime_range(schedule, staging_size, staging_tiles, {});
    if (!start) return std::unexpected(start.error());
    staging_start = *start;
  }
  for (auto& input : inputs) {
    if (!needs_staging(input)) continue;
    if (!staging_start) return runtime_error("missing host staging allocation");
    input.copy_destination = input.tile_address;
    input.tile_address = *staging_start;
  }
  return {};
}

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

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph) {
  StaticHostLayout layout;
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) return layout;

  Cursors cursors;
  std::vector<qor_package::HostCall> calls;
  if (auto appended = append_host_bindings(graph.host_inputs, HostDirection::ToTile, cursors.host,
                                           cursors.input_file, layout.inputs, calls);
      !appended) {
    return std::unexpected(appended.error());
  }
  if (auto appended = append_host_bindings(graph.host_outputs, HostDirection::ToHost, cursors.host,
                                           cursors.output_file, layout.outputs, calls);
      !appended) {
    return std::unexpected(appended.error());
  }
  if (auto staged = stage_high_inputs(graph.schedule, layout.inputs); !staged) {
    return std::unexpected(staged.error());
  }
  for (const auto& input : layout.inputs) {
    const auto planned =
        qor_exchange::plan_host_to_tile(input.physical_tile, input.tile_address, input.host_offset, input.bytes);
    if (!planned) return std::unexpected(RuntimeError(planned.error()));
  }

  const auto transfer_count = to_u32(layout.inputs.size() + layout.outputs.size());
  if (!transfer_count) return std::unexpected(transfer_count.error());
  if (*transfer_count == 0 || *transfer_count > (std::numeric_limits<std::uint32_t>::max() >> 1)) {
    return runtime_error("host phase count overflow");
  }
  layout.protocol = protocol_for(std::move(calls), 2 * *transfer_count - 1, cursors.host);
  return layout;
}

}  // namespace qor_runtime
