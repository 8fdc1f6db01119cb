// Running on the simulated device. HostRun loads a package onto the simulator
// in this process and runs it with run_host; HostE2eProcess starts the whole
// qor-host-e2e program in its default mode, as a user would, and reports its
// wall time and peak resident memory (goal: under 0.3 s wall).
#include "bench_inputs.hpp"

#include <qor/host_e2e/payload.hpp>
#include <qor/runtime/run_host.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

namespace qor_bench {
namespace {

// Builds and packages the graph and reads the bootloader and configuration files once, outside the
// timed loop. Any failure skips the benchmark with that step's message. Each iteration then runs
// the package once with run_host and requires the output to equal the input.
void HostRun(benchmark::State& state, Setup<qor_runtime::ExecutableGraph> (*make_graph)()) {
  const auto graph = make_graph();
  if (!graph) return state.SkipWithError(graph.error().c_str());
  const auto application = package(*graph);
  if (!application) return state.SkipWithError(application.error().c_str());
  const auto bootloader = read_file(std::string(QOR_BENCH_SDK_ROOT) + "/bin/qor/tile_bootloader_qor2.elf");
  if (!bootloader) return state.SkipWithError(bootloader.error().c_str());
  const auto configuration = read_file(QOR_BENCH_CONFIG);
  if (!configuration) return state.SkipWithError(configuration.error().c_str());
  ::setenv("QOR_SIMULATOR", QOR_BENCH_SIMULATOR, 1);
  const Bytes input = qor_host_e2e::test_payload(64);

  for (auto _ : state) {
    auto output = qor_runtime::run_host(*application, *bootloader, *configuration, "/dev/qor0", input);
    if (!output) return state.SkipWithError(output.error().debug().c_str());
    // A run that returns changed bytes is reported as an error rather than timed.
    if (*output != input) return state.SkipWithError("the run returned other bytes than it was given");
  }
}

// Fixed at five iterations instead of the count the library would otherwise choose.
BENCHMARK_CAPTURE(HostRun, direct, direct_graph)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(HostRun, exchange, exchange_graph)->Unit(benchmark::kMillisecond)->Iterations(5);

// Holds the exit status as wait4 fills it, the wall seconds from just before spawning until the
// child is reaped, and ru_maxrss, which Linux reports in KiB.
struct ProcessRun {
  int status = 0;
  double seconds = 0;
  long peak_kib = 0;
};

// Starts the program with its output discarded and waits for it. Signals are
// unblocked in the child: HostRun leaves them blocked in this process.
Setup<ProcessRun> run_program() {
  // The child gets only these three variables, not this process's environment.
  const std::string sdk = std::string("SORVAN_SDK_ENABLED=") + QOR_BENCH_SDK_ROOT;
  const std::string configuration = std::string("QOR_CONFIG=") + QOR_BENCH_CONFIG;
  const std::string simulator = std::string("QOR_SIMULATOR=") + QOR_BENCH_SIMULATOR;
  char* const arguments[] = {const_cast<char*>(QOR_BENCH_PROGRAM), nullptr};
  char* const environment[] = {const_cast<char*>(sdk.c_str()), const_cast<char*>(configuration.c_str()),
                               const_cast<char*>(simulator.c_str()), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Both output streams go to /dev/null, so the program's output does not mix with the benchmark
  // report.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The empty mask only takes effect because POSIX_SPAWN_SETSIGMASK is set below; without that
  // flag the child would inherit this process's blocked signals.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, QOR_BENCH_PROGRAM, &files, &attributes, arguments, environment);
  // Both objects are destroyed before the result is checked, so a failed spawn frees them too.
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return std::unexpected(std::string("cannot start qor-host-e2e: ") + std::strerror(spawned));

  ProcessRun run;
  rusage usage{};
  // Waits again when interrupted by a signal and gives up on any other error; wait4 also fills in
  // the child's resource usage, which supplies the peak size.
  while (::wait4(child, &run.status, 0, &usage) < 0) {
    if (errno != EINTR) return std::unexpected(std::string("waiting for qor-host-e2e failed: ") + std::strerror(errno));
  }
  // The measured time includes process start-up and exit, as a user would see it.
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  return run;
}

void HostE2eProcess(benchmark::State& state) {
  long peak_kib = 0;
  for (auto _ : state) {
    const auto run = run_program();
    if (!run) return state.SkipWithError(run.error().c_str());
    // A death by signal or a nonzero exit skips the benchmark; the message points to a manual run
    // because the child's output was discarded.
    if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
      return state.SkipWithError("qor-host-e2e failed; run it by hand to see why");
    }
    // With manual time, each iteration is reported as the child's wall time, not the time of this
    // loop body.
    state.SetIterationTime(run->seconds);
    // Keeps the largest peak seen over all iterations.
    peak_kib = std::max(peak_kib, run->peak_kib);
  }
  // Converts KiB to MiB: 204800 KiB shows as 200.
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
}

BENCHMARK(HostE2eProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace qor_bench
