// What every benchmark starts from: the static runtime object compiled by the
// SDK's tools, the files the simulated device run needs, and the graphs, built
// with the program's own graph builders where the program has one.
#pragma once

#include <qor/package/application.hpp>
#include <qor/runtime/graph.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qor_bench {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Setup = std::expected<T, std::string>;

Setup<Bytes> read_file(const std::filesystem::path& path);

// device/static_runtime.S compiled without trace switches, once per process.
const Setup<Bytes>& static_runtime_object();

// The program's default mode: 64 bytes in and out of logical tile 0.
Setup<qor_runtime::ExecutableGraph> direct_graph();
// QOR_HOST_TEST_EXCHANGE: 64 bytes to tile 0, over to tile 1 and back.
Setup<qor_runtime::ExecutableGraph> exchange_graph();
// The several-tiles mode over logical tiles 0 to tiles - 1: one host input
// and one host output transfer per tile.
Setup<qor_runtime::ExecutableGraph> host_transfers_graph(std::uint16_t tiles);
// The direct graph's host transfers on tile 0 plus one exchange phase of
// `transfers` 64-byte copies, tile i to tile transfers + i.
Setup<qor_runtime::ExecutableGraph> exchange_transfers_graph(std::uint16_t transfers);

// package_graph over the static runtime.
Setup<qor_package::Application> package(const qor_runtime::ExecutableGraph& graph);

// Host transfers of a package: a host call of P phases runs (P + 1) / 2.
std::uint32_t host_transfer_count(const qor_package::Application& application);

}  // namespace qor_bench
