// How package_graph's time grows with the number of host transfers (the
// several-tiles graph over 1, 16 and 256 tiles: one input and one output
// transfer each) and of exchange transfers (1, 16 and 256 copies in one
// exchange phase beside the direct graph's host transfers).
#include "bench_inputs.hpp"

#include <qor/runtime/package_graph.hpp>

#include <benchmark/benchmark.h>

namespace qor_bench {
namespace {

void package_repeatedly(benchmark::State& state, const Setup<qor_runtime::ExecutableGraph>& graph) {
  if (!graph) return state.SkipWithError(graph.error().c_str());
  const auto& object = static_runtime_object();
  if (!object) return state.SkipWithError(object.error().c_str());
  const std::vector<Bytes> objects{*object};
  std::uint32_t host_transfers = 0;
  for (auto _ : state) {
    auto application = qor_runtime::package_graph(*graph, objects);
    if (!application) return state.SkipWithError(application.error().debug().c_str());
    host_transfers = host_transfer_count(*application);
  }
  state.counters["host_transfers"] = host_transfers;
  state.counters["exchange_transfers"] = 0;
  for (const auto& phase : graph->schedule.phases) {
    if (const auto* exchange = std::get_if<qor_compiler::Phase::Exchange>(&phase.value)) {
      state.counters["exchange_transfers"] += static_cast<double>(exchange->transfers.size());
    }
  }
}

void PackageGraphHostTiles(benchmark::State& state) {
  package_repeatedly(state, host_transfers_graph(static_cast<std::uint16_t>(state.range(0))));
}

void PackageGraphExchangeTransfers(benchmark::State& state) {
  package_repeatedly(state, exchange_transfers_graph(static_cast<std::uint16_t>(state.range(0))));
}

BENCHMARK(PackageGraphHostTiles)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(PackageGraphExchangeTransfers)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench
