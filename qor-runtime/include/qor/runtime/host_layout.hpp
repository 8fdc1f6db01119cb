// The host side of a graph: every host binding slice cut into page-bounded
// host transfers (one host phase each), host inputs that would land above the
// host exchange window moved into one shared staging range, and the host
// exchange protocol the package carries.
#pragma once

#include <qor/package/application.hpp>
#include <qor/runtime/error.hpp>
#include <qor/runtime/graph.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace qor_runtime {

enum class HostDirection : std::uint8_t { ToTile = 0, ToHost = 1 };

struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;
  // Where the data lands (or is read) on the tile.
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  // At least 1; never crosses a 4096-byte host page.
  std::uint32_t bytes = 0;
  // For a staged input: the binding's own tile address, to which the tile's
  // control program copies the data after the transfer.
  std::optional<std::uint32_t> copy_destination;

  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> inputs;   // ToTile, in binding and slice order
  std::vector<StaticHostTransfer> outputs;  // ToHost, in binding and slice order
  qor_package::HostExchange protocol;
};

// Host memory is made of pages of this size; the command page follows the
// data pages.
inline constexpr std::uint32_t host_page_size = 4096;

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph);

}  // namespace qor_runtime
