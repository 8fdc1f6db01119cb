// Packaging against its floor. Each iteration packages the graph and writes
// the package to memory; after the loop the same run measures the least any
// packager must do for that package: one SHA-256 (OpenSSL EVP) and one zstd
// level 3 compression over each distinct blob's bytes. The ratio
// (package_graph + write) / floor is the figure to watch (goal: at most 3).
#include "bench_inputs.hpp"

#include <qor/runtime/package_graph.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <chrono>
#include <memory>
#include <sstream>

namespace qor_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds elapsed on the steady clock since start.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor's work, done once over every blob.
bool digest_and_compress(const std::vector<qor_package::Blob>& blobs, EVP_MD_CTX* digest, ZSTD_CCtx* compressor,
                         std::vector<std::uint8_t>& frame) {
  // The digest is overwritten for every blob; only the work counts, and DoNotOptimize below keeps
  // the compiler from dropping it.
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int sha_length = 0;
  for (const auto& blob : blobs) {
    // Reinitialising for each blob lets one context serve them all; any failing EVP step ends the
    // pass with false.
    if (EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest, blob.bytes.data(), blob.bytes.size()) != 1 ||
        EVP_DigestFinal_ex(digest, sha, &sha_length) != 1) {
      return false;
    }
    // Sized to zstd's worst case for this blob so compression cannot run out of room; the one
    // buffer is reused across blobs and passes.
    frame.resize(ZSTD_compressBound(blob.bytes.size()));
    const std::size_t written =
        ZSTD_compressCCtx(compressor, frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), 3);
    if (ZSTD_isError(written)) return false;
    benchmark::DoNotOptimize(sha);
    benchmark::DoNotOptimize(frame.data());
  }
  return true;
}

// Times package_graph and write separately in each iteration and keeps the last application. The
// floor pass then runs digest_and_compress once per iteration over that application's blobs, so
// both sides cover the same number of runs.
void PackagingOverFloor(benchmark::State& state, Setup<qor_runtime::ExecutableGraph> (*make_graph)()) {
  const auto graph = make_graph();
  if (!graph) return state.SkipWithError(graph.error().c_str());
  const auto& object = static_runtime_object();
  if (!object) return state.SkipWithError(object.error().c_str());
  const std::vector<Bytes> objects{*object};

  double package_seconds = 0;
  double write_seconds = 0;
  std::size_t package_bytes = 0;
  std::optional<qor_package::Application> application;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto packaged = qor_runtime::package_graph(*graph, objects);
    package_seconds += seconds_since(start);
    if (!packaged) return state.SkipWithError(packaged.error().debug().c_str());

    const auto write_start = Clock::now();
    std::ostringstream file;
    auto written = packaged->write(file);
    write_seconds += seconds_since(write_start);
    if (!written) return state.SkipWithError(written.error().debug().c_str());
    // Size of the latest written package; each iteration writes into a fresh stream.
    package_bytes = file.view().size();
    application = std::move(*packaged);
  }

  // The owning pointers free both contexts on every return, including the skip.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> compressor(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::vector<std::uint8_t> frame;
  const auto floor_start = Clock::now();
  // Runs as many passes as there were packaging iterations, so all three timings below average
  // over the same count.
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    if (!digest_and_compress(application->blobs, digest.get(), compressor.get(), frame)) {
      return state.SkipWithError("SHA-256 or zstd failed");
    }
  }
  const double floor_seconds = seconds_since(floor_start);

  std::size_t blob_bytes = 0;
  for (const auto& blob : application->blobs) blob_bytes += blob.bytes.size();
  const auto per_iteration = benchmark::Counter::kAvgIterations;
  // kAvgIterations divides by the iteration count: 30 ms in total over 10 iterations shows as 3
  // ms.
  state.counters["package_graph_ms"] = benchmark::Counter(1e3 * package_seconds, per_iteration);
  state.counters["write_ms"] = benchmark::Counter(1e3 * write_seconds, per_iteration);
  state.counters["floor_ms"] = benchmark::Counter(1e3 * floor_seconds, per_iteration);
  // A ratio of totals, which equals the ratio of per-iteration times because both sides ran
  // equally often; 6 s of packaging and writing over 2 s of floor gives 3, the goal's limit.
  state.counters["ratio"] = (package_seconds + write_seconds) / floor_seconds;
  state.counters["package_bytes"] = static_cast<double>(package_bytes);
  state.counters["blobs"] = static_cast<double>(application->blobs.size());
  state.counters["blob_bytes"] = static_cast<double>(blob_bytes);
  state.counters["tiles"] = static_cast<double>(application->tiles.size());
}

BENCHMARK_CAPTURE(PackagingOverFloor, direct, direct_graph)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PackagingOverFloor, exchange, exchange_graph)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench
