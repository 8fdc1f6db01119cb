/*
 * Builds the benchmark inputs. Graphs come from the host_e2e graph builders, and `built` turns
 * each into a Setup value whose error is readable text. The static runtime object is compiled once
 * per process, and `package` links each graph against it. exchange_transfers_graph starts from
 * direct_graph and adds buffers and one exchange phase to its schedule. package needs
 * static_runtime_object to have succeeded and otherwise passes that error through.
 * host_transfer_count reads the transfer count back from a packaged application's host calls.
 */
#include "bench_inputs.hpp"

#include <qor/compiler/memory.hpp>
#include <qor/elf/toolchain.hpp>
#include <qor/exchange/topology.hpp>
#include <qor/host_e2e/graph_parts.hpp>
#include <qor/host_e2e/test_graphs.hpp>
#include <qor/runtime/package_graph.hpp>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <unistd.h>

namespace qor_bench {
namespace {

namespace fs = std::filesystem;
using qor_compiler::AllocationKind;
using qor_compiler::TensorId;
using qor_runtime::ExecutableGraph;

// Every graph here moves 64-byte payloads, the same size as the test payload the host run
// benchmark sends.
constexpr std::uint32_t transfer_bytes = 64;

// Turns a graph builder's failure into Setup error text, prefixed so the skip message names the
// failing step.
Setup<ExecutableGraph> built(qor_host_e2e::GraphResult graph) {
  if (!graph) return std::unexpected("building the graph failed: " + graph.error().debug());
  return std::move(*graph);
}

Setup<Bytes> compile_static_runtime() {
  // The process id keeps separate benchmark processes from sharing a work directory, which is
  // removed once the object bytes are read.
  const fs::path work = fs::temp_directory_path() / fmt::format("qor-bench-{}", ::getpid());
  const auto toolchain = qor_elf::Toolchain::from_sdk(QOR_BENCH_SDK_ROOT);
  const auto artifact =
      toolchain.compile(fs::path(QOR_BENCH_DEVICE_DIR) / "static_runtime.S", work, "static-runtime", {});
  if (!artifact) return std::unexpected("compiling the static runtime failed: " + artifact.error().debug());
  auto object = read_file(artifact->object);
  // Removal errors are discarded: the object's bytes, or the read error, are already in hand, so a
  // leftover directory does not change the result.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return object;
}

}  // namespace

Setup<Bytes> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

const Setup<Bytes>& static_runtime_object() {
  // The function-local static runs the compile once per process and caches even a failure, so
  // later callers get the same error without compiling again.
  static const Setup<Bytes> object = compile_static_runtime();
  return object;
}

Setup<ExecutableGraph> direct_graph() {
  // This call and exchange_graph's differ only in the second argument to host_exchange_graph.
  return built(qor_host_e2e::host_exchange_graph(transfer_bytes, false, 0, false, 1, std::nullopt));
}

Setup<ExecutableGraph> exchange_graph() {
  return built(qor_host_e2e::host_exchange_graph(transfer_bytes, true, 0, false, 1, std::nullopt));
}

Setup<ExecutableGraph> host_transfers_graph(std::uint16_t tiles) {
  std::vector<std::uint16_t> listed(tiles);
  // Fills the list with tiles 0 to tiles - 1, for example {0, 1, 2} for tiles = 3; zero tiles
  // gives an empty list.
  std::iota(listed.begin(), listed.end(), std::uint16_t{0});
  return built(qor_host_e2e::multi_tile_host_graph(transfer_bytes, listed));
}

Setup<ExecutableGraph> exchange_transfers_graph(std::uint16_t transfers) {
  auto graph = direct_graph();
  if (!graph) return graph;
  const auto topology = qor_exchange::Topology::m280();
  qor_compiler::Phase::Exchange phase;
  for (std::uint16_t i = 0; i < transfers; ++i) {
    // Copy i uses tensor i + 1, source tile i and destination tile transfers + i; for transfers =
    // 16, copy 3 goes from tile 3 to tile 19 with tensor 4.
    const TensorId tensor{std::size_t{1} + i};
    const std::uint16_t source = i;
    const auto destination = static_cast<std::uint16_t>(transfers + i);
    // Read inside the loop so that each find_free_region call sees the buffers placed by earlier
    // copies and by the direct graph.
    auto& allocations = graph->schedule.allocations;
    const auto source_address = qor_compiler::find_free_region(allocations, source, transfer_bytes, 0, 1,
                                                               qor_host_e2e::exchange_window);
    if (!source_address) return std::unexpected("placing a source buffer failed: " + source_address.error().debug());
    allocations.push_back({tensor, source, *source_address, transfer_bytes, 0, 1, AllocationKind::Home{}});
    const auto staging_address = qor_compiler::find_free_region(allocations, destination, transfer_bytes, 0, 1,
                                                                qor_host_e2e::exchange_window);
    if (!staging_address) return std::unexpected("placing a staging buffer failed: " + staging_address.error().debug());
    // The destination gets an ExchangeStaging allocation of the same tensor and size as the
    // source's Home allocation.
    allocations.push_back(
        {tensor, destination, *staging_address, transfer_bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
    phase.transfers.push_back({source, destination, tensor, transfer_bytes});
  }
  // All the copies share one exchange phase, appended after the direct graph's own phases.
  graph->schedule.phases.push_back(std::move(phase));
  return graph;
}

Setup<qor_package::Application> package(const ExecutableGraph& graph) {
  const auto& object = static_runtime_object();
  // The compile error is passed on as is, with no prefix.
  if (!object) return std::unexpected(object.error());
  const std::vector<Bytes> objects{*object};
  auto application = qor_runtime::package_graph(graph, objects);
  if (!application) return std::unexpected("packaging failed: " + application.error().debug());
  return std::move(*application);
}

std::uint32_t host_transfer_count(const qor_package::Application& application) {
  std::uint32_t transfers = 0;
  // A call of P phases counts as (P + 1) / 2 transfers: 1 phase gives 1, 2 give 1, 3 give 2.
  for (const auto& call : application.host_exchange.calls) transfers += (call.phases + 1) / 2;
  return transfers;
}

}  // namespace qor_bench
